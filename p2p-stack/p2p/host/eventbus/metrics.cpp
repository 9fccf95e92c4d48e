/*
 * Turns the bus's reports into counters and gauges. One process-wide set of collectors holds all
 * the numbers; tracers are stateless and only choose a collector and a label, either the event
 * type or the subscriber's name. NewMetricsTracer makes that set visible through a registerer, so
 * several tracers and registerers share the same counts.
 */
#include "p2p-stack/p2p/host/eventbus/metrics.h"

#include <cstdlib>
#include <string_view>

#include "p2p-stack/p2p/metricshelper/metricshelper.h"

namespace p2p::eventbus {
namespace {

constexpr const char* kNamespace = "libp2p_eventbus";

// Created once for the whole process, whichever registerer they end up in.
struct Collectors {
  std::shared_ptr<base::metrics::CounterVec> events_emitted =
      std::make_shared<base::metrics::CounterVec>(
          base::metrics::Opts{kNamespace, "events_emitted_total", "Events Emitted"},
          std::vector<std::string>{"event"});
  std::shared_ptr<base::metrics::GaugeVec> total_subscribers =
      std::make_shared<base::metrics::GaugeVec>(
          base::metrics::Opts{kNamespace, "subscribers_total",
                              "Number of subscribers for an event type"},
          std::vector<std::string>{"event"});
  std::shared_ptr<base::metrics::GaugeVec> subscriber_queue_length =
      std::make_shared<base::metrics::GaugeVec>(
          base::metrics::Opts{kNamespace, "subscriber_queue_length", "Subscriber queue length"},
          std::vector<std::string>{"subscriber_name"});
  std::shared_ptr<base::metrics::GaugeVec> subscriber_queue_full =
      std::make_shared<base::metrics::GaugeVec>(
          base::metrics::Opts{kNamespace, "subscriber_queue_full",
                              "Subscriber Queue completely full"},
          std::vector<std::string>{"subscriber_name"});
  std::shared_ptr<base::metrics::CounterVec> subscriber_event_queued =
      std::make_shared<base::metrics::CounterVec>(
          base::metrics::Opts{kNamespace, "subscriber_event_queued", "Event Queued for subscriber"},
          std::vector<std::string>{"subscriber_name"});
};

const Collectors& TheCollectors() {
  // Never destroyed, so a tracer still in use while the program exits finds its collectors intact.
  // The static's initialization runs once even when threads race to it.
  static const Collectors& collectors = *new Collectors();
  return collectors;
}

// Shortens "event.EvtLocalReachabilityChanged" to "EvtLocalReachabilityChanged";
// "eventbus.(anonymous namespace).EventA" lacks the exact prefix and stays whole. The result is a
// view into the type's name, not a copy.
std::string_view TypeLabel(const event::EventType& type) {
  std::string_view name = type.Name();
  if (name.starts_with("event.")) name.remove_prefix(6);
  return name;
}

// Subscribers with the same name share one series: their queued events add up, while the length
// and full gauges show whichever was set last.
class Tracer final : public MetricsTracer {
 public:
  void AddSubscriber(const event::EventType& type) override {
    metricshelper::PooledLabels l;
    TheCollectors().total_subscribers->Inc(l.Set({TypeLabel(type)}));
  }
  void EventEmitted(const event::EventType& type) override {
    metricshelper::PooledLabels l;
    TheCollectors().events_emitted->Inc(l.Set({TypeLabel(type)}));
  }
  void RemoveSubscriber(const event::EventType& type) override {
    metricshelper::PooledLabels l;
    TheCollectors().total_subscribers->Dec(l.Set({TypeLabel(type)}));
  }
  void SubscriberEventQueued(const std::string& name) override {
    metricshelper::PooledLabels l;
    TheCollectors().subscriber_event_queued->Inc(l.Set({name}));
  }
  void SubscriberQueueFull(const std::string& name, bool full) override {
    metricshelper::PooledLabels l;
    // The gauge holds 1 while the queue is reported full and 0 otherwise.
    TheCollectors().subscriber_queue_full->Set(l.Set({name}), full ? 1 : 0);
  }
  void SubscriberQueueLength(const std::string& name, int n) override {
    metricshelper::PooledLabels l;
    TheCollectors().subscriber_queue_length->Set(l.Set({name}), n);
  }
};

}  // namespace

// The option holds only the address of reg, which must still be alive when NewMetricsTracer
// applies it.
MetricsTracerOption WithRegisterer(base::metrics::Registerer& reg) {
  return [&reg](MetricsTracerSettings& settings) { settings.reg = &reg; };
}

std::shared_ptr<MetricsTracer> NewMetricsTracer(std::vector<MetricsTracerOption> opts) {
  MetricsTracerSettings settings;
  // Options run in list order, so the last one to set the registerer wins; with none, the default
  // registerer stays.
  for (const auto& opt : opts) opt(settings);
  const Collectors& c = TheCollectors();
  // Runs on each call with the same collectors, so a repeated call for one registerer meets its
  // own earlier registration.
  metricshelper::RegisterCollectors(
      *settings.reg, {c.events_emitted, c.total_subscribers, c.subscriber_queue_length,
                      c.subscriber_queue_full, c.subscriber_event_queued});
  return std::make_shared<Tracer>();
}

}  // namespace p2p::eventbus
