#pragma once

// The AutoNAT metric hooks, which the detector, the dial-back client and the service report to,
// and the tracer that records them under "libp2p_autonat_".
// Threading: every hook may be called from any thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/metrics/registry.h"
#include "base/time.h"
#include "p2p-stack/core/network/types.h"
#include "p2p-stack/p2p/host/autonat/pb_enum.h"

namespace p2p::autonat {

class MetricsTracer {
 public:
  virtual ~MetricsTracer() = default;
  virtual void NextProbeTime(base::WallTime t) = 0;
  // "dial blocked" or "rate limited".
  virtual void OutgoingDialRefused(const std::string& reason) = 0;
  virtual void OutgoingDialResponse(ResponseStatus status) = 0;
  virtual void ReachabilityStatus(network::Reachability status) = 0;
  virtual void ReachabilityStatusConfidence(int confidence) = 0;
  virtual void ReceivedDialResponse(ResponseStatus status) = 0;
};

struct MetricsTracerSetting {
  base::metrics::Registerer* reg = &base::metrics::DefaultRegisterer();
};
using MetricsTracerOption = std::function<void(MetricsTracerSetting&)>;

// Registers into `reg` instead of the process-wide registerer; none keeps the default. `reg`
// outlives the tracer.
[[nodiscard]] MetricsTracerOption WithRegisterer(base::metrics::Registerer* reg);

// The tracer over the process-wide collectors, registered with the registerer (a repeat is
// accepted). Every tracer writes to the same collectors.
[[nodiscard]] std::shared_ptr<MetricsTracer> NewMetricsTracer(
    const std::vector<MetricsTracerOption>& opts = {});

// The "response_status" label of a status: "ok", "dial error", ..., "unknown" for any other.
[[nodiscard]] const char* ResponseStatusLabel(int status);

}  // namespace p2p::autonat
