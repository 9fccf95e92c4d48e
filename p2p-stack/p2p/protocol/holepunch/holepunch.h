#pragma once

// Direct-connection upgrade through a relay. The Service answers the protocol once this node has
// a public address; its holePuncher then starts an attempt on every inbound relayed connection:
// a direct dial first, then up to kMaxRetries exchanges of addresses over the relayed
// connection, each followed by a simultaneous connect timed by the measured round trip.
// Threading: every public member is thread-safe. Tasks: the address-wait task (NewService to
// Close) and one task per inbound relayed connection (joined when the hole puncher closes).
// Ownership: the host outlives the service; the host closes it. The hole puncher is shared with
// the host's network, which keeps it as a notifiee after it closed.

#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/p2p/host/basic/services.h"
#include "p2p-stack/p2p/protocol/holepunch/tracer.h"
#include "p2p-stack/p2p/protocol/identify/id.h"

namespace p2p::holepunch {

inline constexpr const char* kProtocol = "/libp2p/dcutr";
inline constexpr const char* kServiceName = "libp2p.holepunch";
inline constexpr int64_t kMaxMsgSize = 4096;
inline constexpr uint8_t kReservationPriority = 255;
inline constexpr base::Duration kStreamTimeout = base::seconds(60);
inline constexpr base::Duration kDialTimeout = base::seconds(10);
inline constexpr int kMaxRetries = 3;
inline constexpr base::Duration kFirstAddrPoll = base::milliseconds(250);
inline constexpr base::Duration kMaxAddrPoll = base::seconds(5);

class holePuncher;

class Service final : public basic::HolePunchService, public std::enable_shared_from_this<Service> {
 public:
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Cancels the lifetime, closes the hole puncher, the tracer and the handler, and waits for the
  // address-wait task. Always succeeds; later calls do nothing.
  base::Result<void> Close() override;

 private:
  friend base::Result<std::shared_ptr<Service>> NewService(std::shared_ptr<host::Host> h,
                                                           std::shared_ptr<identify::IDService> ids,
                                                           basic::AddrSource listenAddrs,
                                                           std::vector<Option> opts);
  Service(std::shared_ptr<host::Host> h, std::shared_ptr<identify::IDService> ids,
          basic::AddrSource listenAddrs);

  void waitForPublicAddr(const base::Context& ctx);
  // receiver.cpp
  void handleNewStream(const std::shared_ptr<network::Stream>& s);
  struct exchangeResult {
    base::Duration rtt{};
    std::vector<multiaddr::Multiaddr> remoteAddrs;
    std::vector<multiaddr::Multiaddr> ownAddrs;
  };
  [[nodiscard]] base::Result<exchangeResult> incomingHolePunch(network::Stream& s);

  std::pair<base::Context, base::CancelFunc> ctx_ = base::WithCancel(base::Background());
  const std::shared_ptr<host::Host> host_;
  const std::shared_ptr<identify::IDService> ids_;
  const basic::AddrSource listenAddrs_;
  const base::Duration directDialTimeout_ = kDialTimeout;
  base::Clock* clock_ = &base::RealClock();
  base::Mutex holePuncherMx_;
  std::shared_ptr<holePuncher> holePuncher_;
  std::shared_ptr<holepunch::tracer> tracer_;
  std::unique_ptr<base::Task> addrWait_;
  base::Once<> closeOnce_;
};

// Fails with "identify service can't be nil" without `ids`, or with the first failing option's
// error. `listenAddrs` returns this node's public addresses now.
[[nodiscard]] base::Result<std::shared_ptr<Service>> NewService(
    std::shared_ptr<host::Host> h, std::shared_ptr<identify::IDService> ids,
    basic::AddrSource listenAddrs, std::vector<Option> opts = {});

// The host's constructor slot for this service: NewService with `opts`.
[[nodiscard]] decltype(basic::HostServices::NewHolePunchService) HostConstructor(
    std::vector<Option> opts);

}  // namespace p2p::holepunch
