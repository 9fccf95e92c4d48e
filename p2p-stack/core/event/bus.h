#pragma once

// The node's typed publish-and-subscribe bus. Emitters publish events of one type; each
// subscriber receives the events of the types it asked for through a bounded queue of its own.
// Delivery is lossless: an emitter waits while a subscriber's queue is full.
// Threading: every operation is thread-safe. Ownership: emitters and subscriptions may outlive
// the bus object; destroying one closes it.

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/result.h"
#include "p2p-stack/core/event/event_type.h"

namespace p2p::event {

struct SubscriptionSettings {
  int buffer = 16;
  // Empty: named after the code that subscribed.
  std::string name;
};
struct EmitterSettings {
  bool makeStateful = false;
};
using SubscriptionOpt = std::function<base::Result<void>(SubscriptionSettings&)>;
using EmitterOpt = std::function<base::Result<void>(EmitterSettings&)>;

class Emitter {
 public:
  virtual ~Emitter() = default;
  // A second close fails with "closed an emitter more than once".
  virtual base::Result<void> Close() = 0;
  // Delivers `event` to every subscriber, waiting for room in full queues; "emitter is closed"
  // after Close. An event of another type than the emitter's stops the program.
  virtual base::Result<void> Emit(Event event) = 0;
};

class Subscription {
 public:
  virtual ~Subscription() = default;
  // Idempotent; releases emitters blocked on this queue. Out() keeps the queued events.
  virtual base::Result<void> Close() = 0;
  [[nodiscard]] virtual const std::string& Name() const = 0;
  [[nodiscard]] virtual base::Chan<Event>& Out() = 0;
};

class Bus {
 public:
  virtual ~Bus() = default;
  [[nodiscard]] virtual base::Result<std::unique_ptr<event::Emitter>> Emitter(
      EventType type, std::vector<EmitterOpt> opts = {}) = 0;
  // The types that have an emitter or a subscriber now, in no particular order.
  [[nodiscard]] virtual std::vector<EventType> GetAllEventTypes() const = 0;
  // One type, or WildcardSubscription() alone for every event of every type.
  [[nodiscard]] virtual base::Result<std::unique_ptr<Subscription>> Subscribe(
      EventType type, std::vector<SubscriptionOpt> opts = {},
      std::source_location caller = std::source_location::current()) = 0;
  [[nodiscard]] virtual base::Result<std::unique_ptr<Subscription>> Subscribe(
      std::vector<EventType> types, std::vector<SubscriptionOpt> opts = {},
      std::source_location caller = std::source_location::current()) = 0;
};

}  // namespace p2p::event
