#pragma once

// What the relay service reports, and the tracer that records it under "libp2p_relaysvc_".
// Threading: every operation may be called from any thread at once.

#include <functional>
#include <memory>
#include <vector>

#include "base/metrics/registry.h"
#include "base/time.h"
#include "p2p-stack/p2p/protocol/circuitv2/pb/circuit.pb.h"

namespace p2p::relay {

class MetricsTracer {
 public:
  virtual ~MetricsTracer() = default;
  // After every successful write of a relayed connection's copy loop.
  virtual void BytesTransferred(int bytes) = 0;
  virtual void ConnectionClosed(base::Duration life) = 0;
  // A relayed connection passed every admission check.
  virtual void ConnectionOpened() = 0;
  virtual void ConnectionRequestHandled(::circuit::pb::Status status) = 0;
  virtual void RelayStatus(bool running) = 0;
  // `renewal`: the peer already held a reservation.
  virtual void ReservationAllowed(bool renewal) = 0;
  // Reservations dropped together: by one garbage-collection pass, or a disconnected peer's.
  virtual void ReservationClosed(int count) = 0;
  virtual void ReservationRequestHandled(::circuit::pb::Status status) = 0;
};

struct metricsTracerSetting {
  base::metrics::Registerer* reg = &base::metrics::DefaultRegisterer();
};
using MetricsTracerOption = std::function<void(metricsTracerSetting&)>;

// Registers into `reg` instead of the process-wide registerer; none keeps the default. `reg`
// outlives the tracer.
[[nodiscard]] MetricsTracerOption WithRegisterer(base::metrics::Registerer* reg);

// The tracer over the process-wide collectors, registered with the registerer (a repeat is
// accepted). Every tracer writes to the same collectors.
[[nodiscard]] std::shared_ptr<MetricsTracer> NewMetricsTracer(
    const std::vector<MetricsTracerOption>& opts = {});

}  // namespace p2p::relay
