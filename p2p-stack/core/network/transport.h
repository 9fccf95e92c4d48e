#pragma once

// Transports, their connections and listeners, and the upgrader that secures and multiplexes a
// raw connection.

#include <memory>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "p2p-stack/core/network/mux.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/core/network/resource_manager.h"
#include "p2p-stack/core/network/security.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::network {

class Transport;

// "listener closed": what Accept of a closed listener returns.
extern const base::Error& ErrListenerClosed;
// Upgraded connections that may wait to be taken from a listener before it stops accepting.
inline constexpr int kAcceptQueueLength = 16;

// A secured, multiplexed connection as a transport hands it to the network.
class CapableConn : public MuxedConn, public ConnSecurity, public ConnMultiaddrs {
 public:
  [[nodiscard]] virtual std::shared_ptr<ConnScope> Scope() const = 0;
  [[nodiscard]] virtual network::Transport& Transport() const = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  [[nodiscard]] virtual base::Result<std::shared_ptr<CapableConn>> Accept() = 0;
  [[nodiscard]] virtual NetAddr Addr() const = 0;
  virtual base::Result<void> Close() = 0;
  [[nodiscard]] virtual multiaddr::Multiaddr Multiaddr() const = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  [[nodiscard]] virtual bool CanDial(const multiaddr::Multiaddr& addr) const = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<CapableConn>> Dial(
      const base::Context& ctx, const multiaddr::Multiaddr& addr, const peer::ID& peer) = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<network::Listener>> Listen(
      const multiaddr::Multiaddr& addr) = 0;
  // The multiaddress protocol codes this transport handles.
  [[nodiscard]] virtual std::vector<int> Protocols() const = 0;
  [[nodiscard]] virtual bool Proxy() const = 0;
};

// A transport that holds resources of its own, released by Close.
class TransportCloser {
 public:
  virtual ~TransportCloser() = default;
  virtual base::Result<void> Close() = 0;
};

// A network that transports can be added to.
class TransportNetwork : public Network {
 public:
  virtual base::Result<void> AddTransport(std::shared_ptr<network::Transport> transport) = 0;
};

// A listener of raw connections, before upgrading.
class RawListener {
 public:
  virtual ~RawListener() = default;
  [[nodiscard]] virtual base::Result<std::shared_ptr<RawConn>> Accept() = 0;
  [[nodiscard]] virtual NetAddr Addr() const = 0;
  virtual base::Result<void> Close() = 0;
};

class Upgrader {
 public:
  virtual ~Upgrader() = default;
  [[nodiscard]] virtual base::Result<std::shared_ptr<CapableConn>> Upgrade(
      const base::Context& ctx, network::Transport& transport, std::shared_ptr<RawConn> conn,
      Direction dir, const peer::ID& expected, std::shared_ptr<ConnManagementScope> scope) = 0;
  [[nodiscard]] virtual std::shared_ptr<Listener> UpgradeListener(
      network::Transport& transport, std::shared_ptr<RawListener> listener) = 0;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  [[nodiscard]] virtual base::Result<std::vector<multiaddr::Multiaddr>> Resolve(
      const base::Context& ctx, const multiaddr::Multiaddr& addr) = 0;
};

class SkipResolver {
 public:
  virtual ~SkipResolver() = default;
  [[nodiscard]] virtual bool SkipResolve(const base::Context& ctx,
                                         const multiaddr::Multiaddr& addr) = 0;
};

struct DialUpdate {
  DialUpdateKind Kind = DialUpdateKind::UpdateKindDialFailed;
  multiaddr::Multiaddr Addr;
  std::shared_ptr<CapableConn> Conn;
  std::optional<base::Error> Err;
};

class DialUpdater {
 public:
  virtual ~DialUpdater() = default;
  // Dials like Transport::Dial and reports progress on `updates`.
  [[nodiscard]] virtual base::Result<std::shared_ptr<CapableConn>> DialWithUpdates(
      const base::Context& ctx, const multiaddr::Multiaddr& addr, const peer::ID& peer,
      base::Chan<DialUpdate>& updates) = 0;
};

// Consulted at each stage of a connection; an absent gater allows everything.
class ConnectionGater {
 public:
  // Why a connection was refused after upgrading; sent to the peer.
  using DisconnectReason = int;

  virtual ~ConnectionGater() = default;
  [[nodiscard]] virtual bool InterceptAccept(const ConnMultiaddrs& addrs) = 0;
  [[nodiscard]] virtual bool InterceptAddrDial(const peer::ID& peer,
                                               const multiaddr::Multiaddr& addr) = 0;
  [[nodiscard]] virtual bool InterceptPeerDial(const peer::ID& peer) = 0;
  [[nodiscard]] virtual bool InterceptSecured(Direction dir, const peer::ID& peer,
                                              const ConnMultiaddrs& addrs) = 0;
  // (allow, reason when not allowed).
  [[nodiscard]] virtual std::pair<bool, DisconnectReason> InterceptUpgraded(
      const std::shared_ptr<network::Conn>& conn) = 0;
};

}  // namespace p2p::network
