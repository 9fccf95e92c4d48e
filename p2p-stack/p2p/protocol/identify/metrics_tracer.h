#pragma once

// What identify reports to its metrics: exchanges sent and received, pushes triggered and whether
// connections support push. The implementation records into the process's metrics registry.
// Threading: called from the service's tasks and stream handlers at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/metrics/registry.h"
#include "p2p-stack/core/event/event_type.h"

namespace p2p::identify {

// Whether a connection's peer takes identify pushes.
enum class identifyPushSupport : uint8_t { Unknown = 0, Supported = 1, Unsupported = 2 };

class MetricsTracer {
 public:
  virtual ~MetricsTracer() = default;
  virtual void ConnPushSupport(identifyPushSupport support) = 0;
  virtual void IdentifyReceived(bool is_push, int num_protocols, int num_addrs) = 0;
  virtual void IdentifySent(bool is_push, int num_protocols, int num_addrs) = 0;
  // The local change that made a push due.
  virtual void TriggeredPushes(const event::Event& evt) = 0;
};

struct metricsTracerSetting {
  base::metrics::Registerer* reg = &base::metrics::DefaultRegisterer();
};
using MetricsTracerOption = std::function<void(metricsTracerSetting&)>;

// Replaces the default registerer when `reg` is given; it outlives the tracer.
[[nodiscard]] MetricsTracerOption WithRegisterer(base::metrics::Registerer* reg);

// A tracer into identify's collectors, namespace "libp2p_identify". The collectors exist once
// per process and are registered with the registerer unless they are there already, so every
// tracer of the process counts into the same ones.
[[nodiscard]] std::shared_ptr<MetricsTracer> NewMetricsTracer(
    const std::vector<MetricsTracerOption>& opts = {});

}  // namespace p2p::identify
