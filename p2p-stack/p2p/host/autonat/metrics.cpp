/*
 * Turns the AutoNAT hooks into gauge and counter updates. NewMetricsTracer applies its options in
 * order, registers the collectors with the resulting registerer and returns a tracer that holds
 * only a reference to them. Two registerers therefore expose the same values, and with several
 * nodes in one process the counters are sums while each gauge shows the last write.
 */
#include "p2p-stack/p2p/host/autonat/metrics.h"

#include <chrono>

#include "p2p-stack/p2p/metricshelper/metricshelper.h"

namespace p2p::autonat {
namespace {

namespace mh = p2p::metricshelper;
namespace pb = ::autonat::pb;

constexpr const char* kNamespace = "libp2p_autonat";

base::metrics::Opts Named(const char* name, const char* help) {
  return base::metrics::Opts{.Namespace = kNamespace, .Name = name, .Help = help};
}

// Made once for the process, as every tracer shares them whichever registerer it was given.
struct Collectors {
  std::shared_ptr<base::metrics::GaugeVec> reachability_status =
      std::make_shared<base::metrics::GaugeVec>(
          Named("reachability_status", "Current node reachability"), std::vector<std::string>{});
  std::shared_ptr<base::metrics::GaugeVec> reachability_status_confidence =
      std::make_shared<base::metrics::GaugeVec>(
          Named("reachability_status_confidence", "Node reachability status confidence"),
          std::vector<std::string>{});
  std::shared_ptr<base::metrics::CounterVec> received_dial_response_total =
      std::make_shared<base::metrics::CounterVec>(
          Named("received_dial_response_total", "Count of dial responses for client"),
          std::vector<std::string>{"response_status"});
  std::shared_ptr<base::metrics::CounterVec> outgoing_dial_response_total =
      std::make_shared<base::metrics::CounterVec>(
          Named("outgoing_dial_response_total", "Count of dial responses for server"),
          std::vector<std::string>{"response_status"});
  std::shared_ptr<base::metrics::CounterVec> outgoing_dial_refused_total =
      std::make_shared<base::metrics::CounterVec>(
          Named("outgoing_dial_refused_total", "Count of dial requests refused by server"),
          std::vector<std::string>{"refusal_reason"});
  std::shared_ptr<base::metrics::GaugeVec> next_probe_timestamp =
      std::make_shared<base::metrics::GaugeVec>(Named("next_probe_timestamp", "Time of next probe"),
                                                std::vector<std::string>{});
};

// The function-local static makes the first call build the set once, even with racing threads. It
// is never freed, so a tracer still in use at process exit keeps a valid reference.
const Collectors& TheCollectors() {
  static const Collectors& c = *new Collectors();
  return c;
}

class metricsTracer final : public MetricsTracer {
 public:
  void NextProbeTime(base::WallTime t) override {
    // The cast drops the fraction: 1,700,000,000,999 ms after the epoch is recorded as
    // 1,700,000,000 s.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
    c_.next_probe_timestamp->Set({}, static_cast<double>(secs.count()));
  }
  void OutgoingDialRefused(const std::string& reason) override {
    mh::PooledLabels labels;
    c_.outgoing_dial_refused_total->Inc(labels.Set({reason}));
  }
  void OutgoingDialResponse(ResponseStatus status) override {
    mh::PooledLabels labels;
    c_.outgoing_dial_response_total->Inc(labels.Set({ResponseStatusLabel(status)}));
  }
  void ReachabilityStatus(network::Reachability status) override {
    // The gauge carries the enum's number, for example 2 for ReachabilityPrivate, so renumbering
    // the enum would change what the exported metric means.
    c_.reachability_status->Set({}, static_cast<double>(status));
  }
  void ReachabilityStatusConfidence(int confidence) override {
    c_.reachability_status_confidence->Set({}, confidence);
  }
  void ReceivedDialResponse(ResponseStatus status) override {
    mh::PooledLabels labels;
    // Mapping to a fixed label first keeps this counter to at most six series, whatever status
    // number a peer sends.
    c_.received_dial_response_total->Inc(labels.Set({ResponseStatusLabel(status)}));
  }

 private:
  const Collectors& c_ = TheCollectors();
};

}  // namespace

MetricsTracerOption WithRegisterer(base::metrics::Registerer* reg) {
  return [reg](MetricsTracerSetting& s) {
    // A null leaves the earlier choice in place, so among several of these options the last
    // non-null one wins.
    if (reg != nullptr) s.reg = reg;
  };
}

std::shared_ptr<MetricsTracer> NewMetricsTracer(const std::vector<MetricsTracerOption>& opts) {
  MetricsTracerSetting setting;
  for (const auto& opt : opts) opt(setting);
  const Collectors& c = TheCollectors();
  // `reg` must not be null here; the setting starts at the default registerer and WithRegisterer
  // ignores null.
  mh::RegisterCollectors(
      *setting.reg,
      {c.reachability_status, c.reachability_status_confidence, c.received_dial_response_total,
       c.outgoing_dial_response_total, c.outgoing_dial_refused_total, c.next_probe_timestamp});
  return std::make_shared<metricsTracer>();
}

// Takes an int so that a number outside the enum, such as 7, can be passed and reaches the default
// case. The texts are label values, so changing one starts a new series.
const char* ResponseStatusLabel(int status) {
  switch (status) {
    case pb::Message::OK:
      return "ok";
    case pb::Message::E_DIAL_ERROR:
      return "dial error";
    case pb::Message::E_DIAL_REFUSED:
      return "dial refused";
    case pb::Message::E_BAD_REQUEST:
      return "bad request";
    case pb::Message::E_INTERNAL_ERROR:
      return "internal error";
    default:
      return "unknown";
  }
}

}  // namespace p2p::autonat
