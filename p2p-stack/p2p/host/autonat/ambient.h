#pragma once

// The ambient detector: asks connected peers that speak the protocol to dial this node back,
// turns their answers into a status with a confidence, publishes every change of status as
// EvtLocalReachabilityChanged and switches the node's dial-back service with it (off while the
// node believes itself private).
// Threading: one loop task owns the confidence, the probe schedule and the address set; probe
// tasks (at most 6) hand their outcomes to it through a one-slot queue. Status reads an atomic.
// Ownership: the loop and the probe tasks share the detector's state, so none of them writes
// into a destroyed detector; destroying the detector joins the loop, which joins its probes.

#include <memory>

#include "base/task.h"
#include "p2p-stack/core/event/bus.h"
#include "p2p-stack/p2p/host/autonat/autonat.h"
#include "p2p-stack/p2p/host/autonat/svc.h"

namespace p2p::autonat {

class AmbientAutoNAT final : public AutoNAT {
 public:
  // Starts the loop; fails only when the system refuses its task.
  [[nodiscard]] static base::Result<std::unique_ptr<AmbientAutoNAT>> Start(
      std::shared_ptr<const config> c, std::unique_ptr<autoNATService> service,
      std::unique_ptr<event::Emitter> emitter, std::unique_ptr<event::Subscription> subscriber);
  ~AmbientAutoNAT() override;

  // Stops the loop and waits until it has ended, so that a closed node runs no task of its
  // detector; with a service, closes it first and returns what its Close returned.
  base::Result<void> Close() override;
  network::Reachability Status() const override;

  struct State;

 private:
  explicit AmbientAutoNAT(std::shared_ptr<State> st) : st_(std::move(st)) {}

  const std::shared_ptr<State> st_;
  std::unique_ptr<base::Task> loop_;
};

}  // namespace p2p::autonat
