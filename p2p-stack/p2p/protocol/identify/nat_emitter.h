#pragma once

// The NAT device-type emitter: while the node knows itself to be behind a NAT (reachability
// Private), it publishes EvtNATDeviceTypeChanged per transport whenever the observed addresses
// show another kind of port mapping. It evaluates at once on the first change of the
// observations and after that at most once per interval, so that a burst of identify exchanges
// costs one evaluation.
// Threading: the state is touched only by the emitter's worker task; Close joins it.
// Ownership: the source outlives the emitter; the clock too.

#include <memory>

#include "base/clock.h"
#include "base/result.h"
#include "base/task.h"
#include "p2p-stack/core/event/bus.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/network/types.h"
#include "p2p-stack/p2p/protocol/identify/obsaddr.h"

namespace p2p::identify {

class natEmitter {
 public:
  ~natEmitter();
  natEmitter(const natEmitter&) = delete;
  natEmitter& operator=(const natEmitter&) = delete;

  // Ends the worker, then closes the subscription and the emitter. Idempotent; always succeeds.
  base::Result<void> Close();

 private:
  friend base::Result<std::unique_ptr<natEmitter>> newNATEmitter(host::Host& h, natTypeSource& o,
                                                                 base::Duration eventInterval,
                                                                 base::Clock& clock);
  natEmitter(natTypeSource& o, base::Duration eventInterval, base::Clock& clock)
      : observedAddrMgr_(o), eventInterval_(eventInterval), clock_(clock) {}

  void worker(const base::Context& ctx);
  void maybeNotify();

  natTypeSource& observedAddrMgr_;
  const base::Duration eventInterval_;
  base::Clock& clock_;
  std::unique_ptr<event::Subscription> reachabilitySub_;
  std::unique_ptr<event::Emitter> emitNATDeviceTypeChanged_;
  std::unique_ptr<base::Task> worker_;
  bool closed_ = false;
  // The worker's own.
  network::Reachability reachability_ = network::Reachability::ReachabilityUnknown;
  network::NATDeviceType currentTCPNATDeviceType_ = network::NATDeviceType::NATDeviceTypeUnknown;
  network::NATDeviceType currentUDPNATDeviceType_ = network::NATDeviceType::NATDeviceTypeUnknown;
};

// Subscribes to the host's reachability and starts the worker. Fails with "failed to subscribe
// to reachability event: <error>" or "failed to create emitter for NATDeviceType: <error>", or
// when the worker cannot start.
[[nodiscard]] base::Result<std::unique_ptr<natEmitter>> newNATEmitter(
    host::Host& h, natTypeSource& o, base::Duration eventInterval,
    base::Clock& clock = base::RealClock());

}  // namespace p2p::identify
