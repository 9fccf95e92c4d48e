#include "p2p-stack/p2p/host/eventbus/metrics.h"

#include <string_view>

namespace p2p::eventbus {
namespace {

constexpr const char* kNamespace = "libp2p_eventbus";

// Created once for the whole process, whichever registerer they end up in.
struct Collectors {
  std::shared_ptr<metricshelper::CounterVec> events_emitted =
      std::make_shared<metricshelper::CounterVec>(
          metricshelper::Opts{kNamespace, "events_emitted_total", "Events Emitted"},
          std::vector<std::string>{"event"});
  std::shared_ptr<metricshelper::GaugeVec> total_subscribers =
      std::make_shared<metricshelper::GaugeVec>(
          metricshelper::Opts{kNamespace, "subscribers_total",
                              "Number of subscribers for an event type"},
          std::vector<std::string>{"event"});
  std::shared_ptr<metricshelper::GaugeVec> subscriber_queue_length =
      std::make_shared<metricshelper::GaugeVec>(
          metricshelper::Opts{kNamespace, "subscriber_queue_length", "Subscriber queue length"},
          std::vector<std::string>{"subscriber_name"});
  std::shared_ptr<metricshelper::GaugeVec> subscriber_queue_full =
      std::make_shared<metricshelper::GaugeVec>(
          metricshelper::Opts{kNamespace, "subscriber_queue_full",
                              "Subscriber Queue completely full"},
          std::vector<std::string>{"subscriber_name"});
  std::shared_ptr<metricshelper::CounterVec> subscriber_event_queued =
      std::make_shared<metricshelper::CounterVec>(
          metricshelper::Opts{kNamespace, "subscriber_event_queued", "Event Queued for subscriber"},
          std::vector<std::string>{"subscriber_name"});
};

const Collectors& TheCollectors() {
  static const Collectors& collectors = *new Collectors();
  return collectors;
}

std::string TypeLabel(const event::EventType& type) {
  std::string_view name = type.Name();
  if (name.starts_with("event.")) name.remove_prefix(6);
  return std::string(name);
}

class Tracer final : public MetricsTracer {
 public:
  void AddSubscriber(const event::EventType& type) override {
    TheCollectors().total_subscribers->Inc({TypeLabel(type)});
  }
  void EventEmitted(const event::EventType& type) override {
    TheCollectors().events_emitted->Inc({TypeLabel(type)});
  }
  void RemoveSubscriber(const event::EventType& type) override {
    TheCollectors().total_subscribers->Dec({TypeLabel(type)});
  }
  void SubscriberEventQueued(const std::string& name) override {
    TheCollectors().subscriber_event_queued->Inc({name});
  }
  void SubscriberQueueFull(const std::string& name, bool full) override {
    TheCollectors().subscriber_queue_full->Set({name}, full ? 1 : 0);
  }
  void SubscriberQueueLength(const std::string& name, int n) override {
    TheCollectors().subscriber_queue_length->Set({name}, n);
  }
};

}  // namespace

MetricsTracerOption WithRegisterer(metricshelper::Registerer& reg) {
  return [&reg](MetricsTracerSettings& settings) { settings.reg = &reg; };
}

std::shared_ptr<MetricsTracer> NewMetricsTracer(std::vector<MetricsTracerOption> opts) {
  MetricsTracerSettings settings;
  for (const auto& opt : opts) opt(settings);
  const Collectors& c = TheCollectors();
  const std::shared_ptr<metricshelper::Collector> all[] = {
      c.events_emitted, c.total_subscribers, c.subscriber_queue_length, c.subscriber_queue_full,
      c.subscriber_event_queued};
  metricshelper::RegisterCollectors(*settings.reg, all);
  return std::make_shared<Tracer>();
}

}  // namespace p2p::eventbus
