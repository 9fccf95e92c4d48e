#pragma once

// What a relay's options may change before the relay starts: its budget and its tracer. The relay
// holds one of these, set to the defaults, and hands it to each option in turn.

#include <functional>
#include <memory>

#include "base/result.h"
#include "p2p-stack/p2p/protocol/circuitv2/relay/metrics.h"
#include "p2p-stack/p2p/protocol/circuitv2/relay/resources.h"

namespace p2p::relay {

struct relayOptions {
  Resources rc = DefaultResources();
  // None: nothing is reported.
  std::shared_ptr<MetricsTracer> metricsTracer;
};

// A failing option stops the relay from starting.
using Option = std::function<base::Result<void>(relayOptions&)>;

// Reports through `mt`; never fails.
[[nodiscard]] Option WithMetricsTracer(std::shared_ptr<MetricsTracer> mt);

}  // namespace p2p::relay
