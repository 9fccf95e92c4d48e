#pragma once

// The services that the host creates, starts and closes when their options ask for them, as the
// host sees them: hole punching, the relay-service manager, AutoNAT v1 and AutoNAT v2. Their
// implementations live in their own packages and reach the host through the constructors of
// HostServices, which node construction fills.
// Threading: every member of these interfaces is thread-safe.

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/result.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/network/types.h"
#include "p2p-stack/multiaddr/multiaddr.h"
#include "p2p-stack/p2p/host/autonat/autonat.h"
#include "p2p-stack/p2p/protocol/identify/id.h"

namespace p2p::basic {

// AutoNAT v1: what it last concluded about the node's reachability.
using AutoNAT = autonat::AutoNAT;

class HolePunchService {
 public:
  virtual ~HolePunchService() = default;
  virtual base::Result<void> Close() = 0;
};

class RelayManager {
 public:
  virtual ~RelayManager() = default;
  virtual base::Result<void> Close() = 0;
};

class AutoNATv2 {
 public:
  virtual ~AutoNATv2() = default;
  [[nodiscard]] virtual base::Result<void> Start() = 0;
  virtual void Close() = 0;
};

// A listening transport that can put its current certificate hashes into an address of its own
// (WebTransport, WebRTC-direct): the address with them, or false when it has none for it.
class CertHashAdder {
 public:
  virtual ~CertHashAdder() = default;
  [[nodiscard]] virtual std::pair<multiaddr::Multiaddr, bool> AddCertHashes(
      const multiaddr::Multiaddr& addr) = 0;
};

// The addresses hole punching may offer a peer: public ones only.
using AddrSource = std::function<std::vector<multiaddr::Multiaddr>()>;

// Constructors of the optional services. Each gets the host, which outlives the service (the
// host closes it). An enabled service without its constructor fails NewHost.
struct HostServices {
  // None: identify's own (NewIDService).
  std::function<base::Result<std::shared_ptr<identify::IDService>>(
      std::shared_ptr<host::Host> h, std::vector<identify::Option> opts)>
      NewIDService;
  std::function<base::Result<std::shared_ptr<HolePunchService>>(
      std::shared_ptr<host::Host> h, std::shared_ptr<identify::IDService> ids, AddrSource addrs)>
      NewHolePunchService;
  // Never fails.
  std::function<std::shared_ptr<RelayManager>(std::shared_ptr<host::Host> h)> NewRelayManager;
  std::function<base::Result<std::shared_ptr<AutoNATv2>>(std::shared_ptr<host::Host> h,
                                                         std::shared_ptr<host::Host> dialer)>
      NewAutoNATv2;
};

}  // namespace p2p::basic
