#pragma once

// What the bus reports to metrics, and the tracer that records it in the metrics registry
// under the namespace "libp2p_eventbus".
// Threading: tracers are called from every emitter and subscriber at once; they keep no state
// of their own.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/metrics/registry.h"
#include "p2p-stack/core/event/event_type.h"

namespace p2p::eventbus {

class MetricsTracer {
 public:
  virtual ~MetricsTracer() = default;
  virtual void AddSubscriber(const event::EventType& type) = 0;
  virtual void EventEmitted(const event::EventType& type) = 0;
  virtual void RemoveSubscriber(const event::EventType& type) = 0;
  virtual void SubscriberEventQueued(const std::string& name) = 0;
  virtual void SubscriberQueueFull(const std::string& name, bool full) = 0;
  virtual void SubscriberQueueLength(const std::string& name, int n) = 0;
};

struct MetricsTracerSettings {
  base::metrics::Registerer* reg = &base::metrics::DefaultRegisterer();
};
using MetricsTracerOption = std::function<void(MetricsTracerSettings&)>;

// `reg` outlives the tracer.
[[nodiscard]] MetricsTracerOption WithRegisterer(base::metrics::Registerer& reg);

// Registers the bus's five collectors with the registerer (one registered before is accepted;
// any other failure stops the program) and returns a tracer that records into them.
[[nodiscard]] std::shared_ptr<MetricsTracer> NewMetricsTracer(
    std::vector<MetricsTracerOption> opts = {});

}  // namespace p2p::eventbus
