/*
 * Counts identify's exchanges, triggered pushes and push support in eight collectors shared by the
 * whole process. NewMetricsTracer registers them with the chosen registerer and returns a tracer
 * without state of its own, so two tracers add to the same series even if their registerers
 * differ. Each callback turns its arguments into a fixed label value and updates the shared
 * collectors.
 */
#include "p2p-stack/p2p/protocol/identify/metrics_tracer.h"

#include <string>

#include "p2p-stack/core/event/events.h"
#include "p2p-stack/p2p/metricshelper/metricshelper.h"

namespace p2p::identify {
namespace {

namespace mh = p2p::metricshelper;

constexpr const char* kNamespace = "libp2p_identify";

base::metrics::Opts Named(std::string name, std::string help) {
  return {.Namespace = kNamespace, .Name = std::move(name), .Help = std::move(help)};
}

// Protocol and address counts: every value up to 20, then coarser up to 100.
std::vector<double> CountBuckets() {
  // Gives 36 bounds: 20 in steps of 1, then 16 in steps of 5 from 25 to 100. A count of 21 thus
  // falls under the bound 25, and 101 lies above them all.
  std::vector<double> bounds;
  for (int i = 1; i <= 20; ++i) bounds.push_back(i);
  for (int i = 25; i <= 100; i += 5) bounds.push_back(i);
  return bounds;
}

// The label names given here fix how many values the callbacks must pass to Set, and in which
// order. Collectors with an empty list have a single series, reached with an empty label set.
struct identifyCollectors {
  std::shared_ptr<base::metrics::CounterVec> pushesTriggered =
      std::make_shared<base::metrics::CounterVec>(
          Named("identify_pushes_triggered_total", "Pushes Triggered"),
          std::vector<std::string>{"trigger"});
  std::shared_ptr<base::metrics::CounterVec> identify = std::make_shared<base::metrics::CounterVec>(
      Named("identify_total", "Identify"), std::vector<std::string>{"dir"});
  std::shared_ptr<base::metrics::CounterVec> identifyPush =
      std::make_shared<base::metrics::CounterVec>(Named("identify_push_total", "Identify Push"),
                                                  std::vector<std::string>{"dir"});
  std::shared_ptr<base::metrics::CounterVec> connPushSupportTotal =
      std::make_shared<base::metrics::CounterVec>(
          Named("conn_push_support_total", "Identify Connection Push Support"),
          std::vector<std::string>{"support"});
  std::shared_ptr<base::metrics::GaugeVec> protocolsCount =
      std::make_shared<base::metrics::GaugeVec>(Named("protocols_count", "Protocols Count"),
                                                std::vector<std::string>{});
  std::shared_ptr<base::metrics::GaugeVec> addrsCount = std::make_shared<base::metrics::GaugeVec>(
      Named("addrs_count", "Address Count"), std::vector<std::string>{});
  std::shared_ptr<base::metrics::HistogramVec> numProtocolsReceived =
      std::make_shared<base::metrics::HistogramVec>(
          Named("protocols_received", "Number of Protocols received"), std::vector<std::string>{},
          CountBuckets());
  std::shared_ptr<base::metrics::HistogramVec> numAddrsReceived =
      std::make_shared<base::metrics::HistogramVec>(
          Named("addrs_received", "Number of addrs received"), std::vector<std::string>{},
          CountBuckets());
};

// Once per process: a registerer accepts a repeat only of the very same collector.
const identifyCollectors& Collectors() {
  // The initialisation of a function's static is thread-safe, which matters because callbacks may
  // arrive from several tasks at once. The object is never destroyed, so a callback late in
  // shutdown still finds it.
  static const identifyCollectors& collectors = *new identifyCollectors();
  return collectors;
}

// Returns one of three literals, so an event of any other type adds to "unknown" and does not
// create a series of its own.
const char* TriggerOf(const event::Event& evt) {
  if (event::EventType::Of<event::EvtLocalProtocolsUpdated>().Holds(evt)) {
    return "protocols_updated";
  }
  if (event::EventType::Of<event::EvtLocalAddressesUpdated>().Holds(evt)) {
    return "addresses_updated";
  }
  return "unknown";
}

const char* SupportOf(identifyPushSupport support) {
  switch (support) {
    case identifyPushSupport::Supported:
      return "supported";
    case identifyPushSupport::Unsupported:
      return "not supported";
    // Takes Unknown and also any value outside the enum, so the function returns a label in every
    // case.
    default:
      return "unknown";
  }
}

class metricsTracer final : public MetricsTracer {
 public:
  void TriggeredPushes(const event::Event& evt) override {
    mh::PooledLabels labels;
    Collectors().pushesTriggered->Inc(labels.Set({TriggerOf(evt)}));
  }

  void ConnPushSupport(identifyPushSupport support) override {
    mh::PooledLabels labels;
    Collectors().connPushSupportTotal->Inc(labels.Set({SupportOf(support)}));
  }

  // What we send: a push is ours to start, an answer was asked for by the peer.
  void IdentifySent(bool is_push, int num_protocols, int num_addrs) override {
    mh::PooledLabels labels;
    if (is_push) {
      Collectors().identifyPush->Inc(labels.Set({"outbound"}));
    } else {
      Collectors().identify->Inc(labels.Set({"inbound"}));
    }
    // The direction label has been used by now, so the same holder is refilled with no labels for
    // the two gauges. They keep the size of the latest message sent, push or answer: 12 protocols
    // followed by 3 leaves 3.
    const auto& none = labels.Set({});
    Collectors().protocolsCount->Set(none, num_protocols);
    Collectors().addrsCount->Set(none, num_addrs);
  }

  // The directions mirror those of IdentifySent: a push we receive was started by the peer and is
  // inbound, while an answer we receive belongs to our own request and is outbound. Sizes go into
  // histograms, which keep the spread over many peers where a gauge would keep only the last one.
  void IdentifyReceived(bool is_push, int num_protocols, int num_addrs) override {
    mh::PooledLabels labels;
    if (is_push) {
      Collectors().identifyPush->Inc(labels.Set({"inbound"}));
    } else {
      Collectors().identify->Inc(labels.Set({"outbound"}));
    }
    const auto& none = labels.Set({});
    Collectors().numProtocolsReceived->Observe(none, num_protocols);
    Collectors().numAddrsReceived->Observe(none, num_addrs);
  }
};

}  // namespace

MetricsTracerOption WithRegisterer(base::metrics::Registerer* reg) {
  return [reg](metricsTracerSetting& s) {
    // A null pointer leaves the setting alone, so the default registerer, or the one from an
    // earlier option, stays in place.
    if (reg != nullptr) s.reg = reg;
  };
}

std::shared_ptr<MetricsTracer> NewMetricsTracer(const std::vector<MetricsTracerOption>& opts) {
  metricsTracerSetting setting;
  // Options run in the order given, so the last one with a registerer wins.
  for (const MetricsTracerOption& opt : opts) opt(setting);
  const identifyCollectors& c = Collectors();
  // Every call hands over the very same collector objects, which is what lets a second tracer use
  // a registerer that already has them. A new collector must be added to this list as well as to
  // the struct, or it would count without being exported.
  mh::RegisterCollectors(
      *setting.reg, {c.pushesTriggered, c.identify, c.identifyPush, c.connPushSupportTotal,
                     c.protocolsCount, c.addrsCount, c.numProtocolsReceived, c.numAddrsReceived});
  return std::make_shared<metricsTracer>();
}

}  // namespace p2p::identify
