#include "p2p-stack/p2p/host/eventbus/basic.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <semaphore>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/select.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/timer.h"
#include "p2p-stack/log/log.h"

namespace p2p::eventbus {
namespace {

using event::Event;
using event::EventType;
using Queue = base::Chan<Event>;

// Never destroyed: a task still emitting while the process exits may log through it.
const log::Logger& Log() {
  static const log::Logger& logger = *new log::Logger("eventbus");
  return logger;
}

constexpr base::Duration kSlowConsumerWarning = base::seconds(1);

// A mutex that another thread may unlock: a subscription to a stateful type hands the node's
// lock to a task that replays the last event into a full queue, so that no newer event can
// overtake it.
class HandoffLock {
 public:
  void lock() { sem_.acquire(); }
  void unlock() { sem_.release(); }

 private:
  std::binary_semaphore sem_{1};
};

struct NamedSink {
  std::string name;
  std::shared_ptr<Queue> ch;
};

struct Node {
  Node(EventType type, base::Clock& clock) : typ(type), slowConsumerTimer(clock) {}

  HandoffLock lk;
  const EventType typ;
  std::atomic<int32_t> nEmitters{0};
  bool keepLast = false;
  std::optional<Event> last;
  std::vector<NamedSink> sinks;
  // Used only under lk.
  base::Timer slowConsumerTimer;
};

struct WildcardNode {
  std::shared_mutex mu;
  std::atomic<int32_t> nSinks{0};
  std::vector<NamedSink> sinks;
  // Emitters deliver to wildcard sinks concurrently under the read lock; each slow delivery
  // borrows a timer from here and returns it, so timers are reused without being shared.
  base::Mutex timers_mu;
  std::vector<std::unique_ptr<base::Timer>> spare_timers;
};

std::string EventName(const Event& ev) { return EventType::NameOf(ev.type()); }

void RemoveSink(std::vector<NamedSink>& sinks, const std::shared_ptr<Queue>& ch) {
  for (size_t i = 0; i < sinks.size(); ++i) {
    if (sinks[i].ch == ch) {
      sinks[i] = std::move(sinks.back());
      sinks.pop_back();
      return;
    }
  }
}

// Reports the queue to the tracer and tries to queue without waiting; false when the caller must
// wait for room. A closed queue belongs to a subscription that is going away: it gets nothing.
bool TryDeliver(const NamedSink& sink, const Event& ev, MetricsTracer* tracer) {
  if (tracer != nullptr) {
    const auto queued = static_cast<int>(sink.ch->Size()) + 1;
    tracer->SubscriberQueueLength(sink.name, queued);
    tracer->SubscriberQueueFull(sink.name, static_cast<size_t>(queued) >= sink.ch->Capacity());
    tracer->SubscriberEventQueued(sink.name);
  }
  return sink.ch->TryPush(ev) || sink.ch->IsClosed();
}

void DeliverSlowly(const NamedSink& sink, const Event& ev, const EventType& type,
                   base::Timer& timer, base::Clock& clock) {
  timer.Reset(clock.Now() + kSlowConsumerWarning);
  bool done = false;
  base::Select()
      .OnSend(*sink.ch, ev, [&](bool /*delivered or closed*/) { done = true; })
      .OnTimer(timer, [&](base::Time) { timer.SetRead(); })
      .Wait();
  // Resetting to no deadline also drops an expiry that came meanwhile.
  timer.Reset(std::nullopt);
  if (done) return;
  Log().Errorf(
      "subscriber named \"{}\" is a slow consumer of {}. This can lead to libp2p stalling and hard "
      "to debug issues.",
      sink.name, type.Name());
  // Fails only when the subscription closes meanwhile.
  (void)sink.ch->Push(base::Background(), ev);
}

// The root of the repository as the compiler names source files, taken from this file's own name.
std::string_view SourceRoot() {
  static const std::string& root = *new std::string([] {
    std::string_view self = std::source_location::current().file_name();
    constexpr std::string_view kSelf = "p2p-stack/p2p/host/eventbus/basic.cpp";
    if (self.ends_with(kSelf)) self.remove_suffix(kSelf.size());
    return std::string(self);
  }());
  return root;
}

std::string DefaultSubscriberName(const std::source_location& caller) {
  static std::atomic<int> counter{0};
  std::string_view file = caller.file_name();
  if (file.empty() || caller.line() == 0) return fmt::format("subscriber-{}", ++counter);
  if (file.starts_with(SourceRoot())) file.remove_prefix(SourceRoot().size());
  return fmt::format("{}-L{}", file, caller.line());
}

class BusState {
 public:
  explicit BusState(BusSettings settings) : settings_(std::move(settings)) {}

  MetricsTracer* Tracer() const { return settings_.metricsTracer.get(); }
  base::Clock& Clock() const { return *settings_.clock; }
  WildcardNode& Wildcard() { return wildcard_; }

  // The type's node, created when missing, returned locked. The bus lock is released once the
  // node lock is held.
  std::shared_ptr<Node> LockNode(const EventType& type) {
    std::unique_lock bus_lock(mu_);
    auto& slot = nodes_[type];
    if (!slot) slot = std::make_shared<Node>(type, Clock());
    std::shared_ptr<Node> node = slot;
    node->lk.lock();
    return node;
  }

  // Removes the node when it has no open emitter and no sink; its kept event goes with it.
  void DropNodeIfIdle(const std::shared_ptr<Node>& node) {
    std::unique_lock bus_lock(mu_);
    std::lock_guard node_lock(node->lk);
    if (node->nEmitters.load() != 0 || !node->sinks.empty()) return;
    auto it = nodes_.find(node->typ);
    if (it != nodes_.end() && it->second == node) nodes_.erase(it);
  }

  std::vector<EventType> Types() const {
    std::shared_lock bus_lock(mu_);
    std::vector<EventType> types;
    types.reserve(nodes_.size());
    for (const auto& [type, node] : nodes_) types.push_back(type);
    return types;
  }

 private:
  const BusSettings settings_;
  mutable std::shared_mutex mu_;
  std::unordered_map<EventType, std::shared_ptr<Node>> nodes_;
  WildcardNode wildcard_;
};

class BasicEmitter final : public event::Emitter {
 public:
  BasicEmitter(std::shared_ptr<BusState> bus, std::shared_ptr<Node> node)
      : bus_(std::move(bus)), node_(std::move(node)) {}
  ~BasicEmitter() override { (void)Close(); }

  base::Result<void> Close() override {
    if (closed_.exchange(true))
      return std::unexpected(base::Error("closed an emitter more than once"));
    if (node_->nEmitters.fetch_sub(1) == 1) bus_->DropNodeIfIdle(node_);
    return {};
  }

  base::Result<void> Emit(Event ev) override {
    if (closed_.load()) return std::unexpected(base::Error("emitter is closed"));
    if (!node_->typ.Holds(ev)) {
      Log().Errorf("Emit called with wrong type. expected: {}, got: {}", node_->typ.Name(),
                   EventName(ev));
      std::abort();
    }
    MetricsTracer* tracer = bus_->Tracer();
    {
      std::lock_guard node_lock(node_->lk);
      if (node_->keepLast) node_->last = ev;
      for (const NamedSink& sink : node_->sinks) {
        if (!TryDeliver(sink, ev, tracer)) {
          DeliverSlowly(sink, ev, node_->typ, node_->slowConsumerTimer, bus_->Clock());
        }
      }
    }
    WildcardNode& w = bus_->Wildcard();
    if (w.nSinks.load() > 0) {
      std::shared_lock wildcard_lock(w.mu);
      for (const NamedSink& sink : w.sinks) {
        if (!TryDeliver(sink, ev, tracer)) DeliverToWildcardSlowly(w, sink, ev);
      }
    }
    if (tracer != nullptr) tracer->EventEmitted(node_->typ);
    return {};
  }

 private:
  void DeliverToWildcardSlowly(WildcardNode& w, const NamedSink& sink, const Event& ev) {
    std::unique_ptr<base::Timer> timer;
    {
      std::lock_guard lock(w.timers_mu);
      if (!w.spare_timers.empty()) {
        timer = std::move(w.spare_timers.back());
        w.spare_timers.pop_back();
      }
    }
    if (!timer) timer = std::make_unique<base::Timer>(bus_->Clock());
    DeliverSlowly(sink, ev, node_->typ, *timer, bus_->Clock());
    std::lock_guard lock(w.timers_mu);
    w.spare_timers.push_back(std::move(timer));
  }

  const std::shared_ptr<BusState> bus_;
  const std::shared_ptr<Node> node_;
  std::atomic<bool> closed_{false};
};

class TypedSubscription final : public event::Subscription {
 public:
  TypedSubscription(std::shared_ptr<BusState> bus, std::shared_ptr<Queue> ch, std::string name)
      : bus_(std::move(bus)), ch_(std::move(ch)), name_(std::move(name)) {}
  ~TypedSubscription() override {
    (void)Close();
    replays_.clear();  // joins the replay tasks, which end once the queue is closed
  }

  // Called while the node is locked by Subscribe. Puts the type's kept event into the queue
  // before the node is unlocked; when the queue has no room, a task waits for it and unlocks.
  void Attach(const std::shared_ptr<Node>& node) {
    node->sinks.push_back(NamedSink{name_, ch_});
    nodes_.push_back(node);
    if (MetricsTracer* tracer = bus_->Tracer()) tracer->AddSubscriber(node->typ);
    if (!node->keepLast || !node->last || ch_->TryPush(*node->last)) {
      node->lk.unlock();
      return;
    }
    base::TaskOptions options;
    options.name = "eventbus-replay";
    replays_.push_back(std::make_unique<base::Task>(
        [node, ch = ch_, last = *node->last](const base::Context& ctx) {
          (void)ch->Push(ctx, last);
          node->lk.unlock();
        },
        std::move(options)));
  }

  base::Result<void> Close() override {
    close_once_.Do([this] {
      // Closing the queue first releases emitters blocked on it: they hold the node locks
      // that removing the sinks needs. What is queued stays readable through Out().
      ch_->Close();
      for (const auto& node : nodes_) {
        bool idle = false;
        {
          std::lock_guard node_lock(node->lk);
          RemoveSink(node->sinks, ch_);
          if (MetricsTracer* tracer = bus_->Tracer()) tracer->RemoveSubscriber(node->typ);
          idle = node->sinks.empty() && node->nEmitters.load() == 0;
        }
        if (idle) bus_->DropNodeIfIdle(node);
      }
    });
    return {};
  }

  const std::string& Name() const override { return name_; }
  Queue& Out() override { return *ch_; }

 private:
  const std::shared_ptr<BusState> bus_;
  const std::shared_ptr<Queue> ch_;
  const std::string name_;
  std::vector<std::shared_ptr<Node>> nodes_;
  std::vector<std::unique_ptr<base::Task>> replays_;
  base::Once<> close_once_;
};

class WildcardSubscription final : public event::Subscription {
 public:
  WildcardSubscription(std::shared_ptr<BusState> bus, std::shared_ptr<Queue> ch, std::string name)
      : bus_(std::move(bus)), ch_(std::move(ch)), name_(std::move(name)) {
    WildcardNode& w = bus_->Wildcard();
    w.nSinks.fetch_add(1);
    {
      std::unique_lock lock(w.mu);
      w.sinks.push_back(NamedSink{name_, ch_});
    }
    if (MetricsTracer* tracer = bus_->Tracer())
      tracer->AddSubscriber(event::WildcardSubscription());
  }
  ~WildcardSubscription() override { (void)Close(); }

  base::Result<void> Close() override {
    close_once_.Do([this] {
      ch_->Close();
      WildcardNode& w = bus_->Wildcard();
      w.nSinks.fetch_sub(1);
      {
        std::unique_lock lock(w.mu);
        RemoveSink(w.sinks, ch_);
      }
      if (MetricsTracer* tracer = bus_->Tracer()) {
        tracer->RemoveSubscriber(event::WildcardSubscription());
      }
    });
    return {};
  }

  const std::string& Name() const override { return name_; }
  Queue& Out() override { return *ch_; }

 private:
  const std::shared_ptr<BusState> bus_;
  const std::shared_ptr<Queue> ch_;
  const std::string name_;
  base::Once<> close_once_;
};

class BasicBus final : public event::Bus {
 public:
  explicit BasicBus(BusSettings settings)
      : state_(std::make_shared<BusState>(std::move(settings))) {}

  base::Result<std::unique_ptr<event::Emitter>> Emitter(
      EventType type, std::vector<event::EmitterOpt> opts) override {
    if (type.IsWildcard()) {
      return std::unexpected(base::Error("illegal emitter for wildcard subscription"));
    }
    event::EmitterSettings settings;
    for (const auto& opt : opts) {
      if (auto applied = opt(settings); !applied) return std::unexpected(applied.error());
    }
    if (!type.Valid()) return std::unexpected(base::Error("emitter called with non-pointer type"));
    std::shared_ptr<Node> node = state_->LockNode(type);
    std::lock_guard node_lock(node->lk, std::adopt_lock);
    node->nEmitters.fetch_add(1);
    node->keepLast = node->keepLast || settings.makeStateful;
    return std::make_unique<BasicEmitter>(state_, node);
  }

  std::vector<EventType> GetAllEventTypes() const override { return state_->Types(); }

  base::Result<std::unique_ptr<event::Subscription>> Subscribe(
      EventType type, std::vector<event::SubscriptionOpt> opts,
      std::source_location caller) override {
    return Subscribe(std::vector<EventType>{type}, std::move(opts), caller);
  }

  base::Result<std::unique_ptr<event::Subscription>> Subscribe(
      std::vector<EventType> types, std::vector<event::SubscriptionOpt> opts,
      std::source_location caller) override {
    event::SubscriptionSettings settings;
    for (const auto& opt : opts) {
      if (auto applied = opt(settings); !applied) return std::unexpected(applied.error());
    }
    if (settings.name.empty()) settings.name = DefaultSubscriberName(caller);
    auto ch = std::make_shared<Queue>(static_cast<size_t>(settings.buffer));

    if (types.size() == 1 && types.front().IsWildcard()) {
      return std::make_unique<WildcardSubscription>(state_, std::move(ch), settings.name);
    }
    for (const EventType& type : types) {
      if (type.IsWildcard() && types.size() > 1) {
        return std::unexpected(base::Error("wildcard subscriptions must be started separately"));
      }
    }
    for (const EventType& type : types) {
      if (!type.Valid()) {
        return std::unexpected(base::Error("subscribe called with non-pointer type"));
      }
    }
    // A type named twice would get two sinks on one queue (each event twice), and its second
    // lock would wait for the replay of the first, which nobody can read yet.
    std::vector<EventType> unique;
    for (const EventType& type : types) {
      if (std::find(unique.begin(), unique.end(), type) == unique.end()) unique.push_back(type);
    }
    auto sub = std::make_unique<TypedSubscription>(state_, std::move(ch), settings.name);
    for (const EventType& type : unique) sub->Attach(state_->LockNode(type));
    return sub;
  }

 private:
  const std::shared_ptr<BusState> state_;
};

}  // namespace

Option WithMetricsTracer(std::shared_ptr<MetricsTracer> tracer) {
  return [tracer = std::move(tracer)](BusSettings& settings) { settings.metricsTracer = tracer; };
}

Option WithClock(base::Clock& clock) {
  return [&clock](BusSettings& settings) { settings.clock = &clock; };
}

std::shared_ptr<event::Bus> NewBus(std::vector<Option> opts) {
  BusSettings settings;
  for (const auto& opt : opts) opt(settings);
  return std::make_shared<BasicBus>(std::move(settings));
}

event::SubscriptionOpt BufSize(int n) {
  return [n](event::SubscriptionSettings& settings) -> base::Result<void> {
    if (n < 0) return std::unexpected(base::Error(fmt::format("negative buffer size {}", n)));
    settings.buffer = n;
    return {};
  };
}

event::SubscriptionOpt Name(std::string name) {
  return [name = std::move(name)](event::SubscriptionSettings& settings) -> base::Result<void> {
    settings.name = name;
    return {};
  };
}

event::EmitterOpt Stateful() {
  return [](event::EmitterSettings& settings) -> base::Result<void> {
    settings.makeStateful = true;
    return {};
  };
}

}  // namespace p2p::eventbus
