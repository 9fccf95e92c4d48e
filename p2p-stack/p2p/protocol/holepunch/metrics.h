#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/metrics/registry.h"
#include "p2p-stack/p2p/protocol/holepunch/tracer.h"

namespace p2p::holepunch {

struct MetricsTracerSettings {
  base::metrics::Registerer* reg = &base::metrics::DefaultRegisterer();
};
using MetricsTracerOption = std::function<void(MetricsTracerSettings&)>;

// Registers into `reg` instead of the process-wide registerer; `reg` outlives the tracer.
[[nodiscard]] MetricsTracerOption WithRegisterer(base::metrics::Registerer& reg);

// Counts hole-punch outcomes under "libp2p_holepunch_": "direct_dials_total",
// "address_outcomes_total" and "outcomes_total". The counters are registered once per registerer
// (a second tracer on it shares them) and every label combination is created at 0 up front.
[[nodiscard]] std::shared_ptr<MetricsTracer> NewMetricsTracer(
    const std::vector<MetricsTracerOption>& opts = {});

}  // namespace p2p::holepunch
