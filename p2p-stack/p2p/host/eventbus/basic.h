#pragma once

// The node's event bus. Events are delivered in emission order to every subscriber of their
// type and to every wildcard subscriber, and never dropped: an emitter waits while a queue is
// full, and logs a slow-consumer warning after one second of waiting. A stateful emitter makes
// its type keep the last event, which a new subscriber receives before any newer one. A type's
// record lives from its first emitter or subscriber until its last one is closed.
// Threading: all thread-safe. One full queue holds up every emitter of that type (and, for a
// wildcard subscriber, every emitter) until the subscriber reads or closes.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "p2p-stack/core/event/bus.h"
#include "p2p-stack/p2p/host/eventbus/metrics.h"

namespace p2p::eventbus {

struct BusSettings {
  std::shared_ptr<MetricsTracer> metricsTracer;
  // Times the slow-consumer warning; outlives the bus, its emitters and subscriptions.
  base::Clock* clock = &base::RealClock();
};
using Option = std::function<void(BusSettings&)>;

[[nodiscard]] Option WithMetricsTracer(std::shared_ptr<MetricsTracer> tracer);
// For tests: a manual clock drives the one-second warning.
[[nodiscard]] Option WithClock(base::Clock& clock);

[[nodiscard]] std::shared_ptr<event::Bus> NewBus(std::vector<Option> opts = {});

// Subscription options. A queue of capacity 0 hands each event over only when the subscriber
// takes it.
[[nodiscard]] event::SubscriptionOpt BufSize(int n);
[[nodiscard]] event::SubscriptionOpt Name(std::string name);
// Emitter option: the type keeps its last event for new subscribers.
[[nodiscard]] event::EmitterOpt Stateful();

}  // namespace p2p::eventbus
