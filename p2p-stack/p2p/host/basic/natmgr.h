#pragma once

// The host's NAT manager: finds the Internet gateway once and keeps a port mapping on it for
// every TCP and UDP port the node listens on, following the network's listen changes. The
// host asks it for the external address of each listen address.
// Threading: every member is thread-safe. Lock order: the manager's lock, then the mapper's.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/endpoint.h"
#include "base/result.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::basic {

// What the host needs of its NAT manager.
class NATManager {
 public:
  virtual ~NATManager() = default;
  // Stops following the network and deletes every mapping; waits for discovery to give up.
  virtual base::Result<void> Close() = 0;
  // The external address of a listen address (what follows its tcp or udp part kept), or
  // nullopt while no gateway, mapping or external address is known.
  [[nodiscard]] virtual std::optional<multiaddr::Multiaddr> GetMapping(
      const multiaddr::Multiaddr& addr) = 0;
  [[nodiscard]] virtual bool HasDiscoveredNAT() = 0;
};

// The port mapper as the manager uses it; the gateway mapper of the nat package behind it.
class nat {
 public:
  virtual ~nat() = default;
  [[nodiscard]] virtual base::Result<void> AddMapping(const base::Context& ctx,
                                                      std::string_view protocol, uint16_t port) = 0;
  virtual base::Result<void> Close() = 0;
  // The external address with its port; an IPv4 one may come IPv4-mapped.
  [[nodiscard]] virtual std::optional<base::Endpoint> GetMapping(std::string_view protocol,
                                                                 uint16_t port) = 0;
  virtual base::Result<void> RemoveMapping(const base::Context& ctx, std::string_view protocol,
                                           uint16_t port) = 0;
};

// Finds a gateway within the context's bounds.
using DiscoverNATFunc = std::function<base::Result<std::unique_ptr<nat>>(const base::Context&)>;

// The gateway search of the nat package.
[[nodiscard]] DiscoverNATFunc DefaultDiscoverNAT();

inline constexpr base::Duration kDiscoveryTimeout = base::seconds(10);

// Starts discovery (within kDiscoveryTimeout) on a task of its own and returns at once. `net`
// outlives the manager.
[[nodiscard]] std::unique_ptr<NATManager> NewNATManager(
    network::Network& net, DiscoverNATFunc discover = DefaultDiscoverNAT());

}  // namespace p2p::basic
