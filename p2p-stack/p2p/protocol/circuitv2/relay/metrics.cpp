/*
 * Turns a relay's events into updates of nine process-wide collectors. A report enters through the
 * tracer, which keeps only a reference to those collectors, picks the label values and adds to the
 * matching series. Request outcomes first pass through a mapping from wire status to a class and,
 * for rejections, a reason. Because the collectors are shared, making a tracer only registers them
 * with the chosen registerer, and tracers with different registerers expose the same running
 * totals.
 */
#include "p2p-stack/p2p/protocol/circuitv2/relay/metrics.h"

#include <chrono>
#include <string>

#include "p2p-stack/p2p/metricshelper/metricshelper.h"
#include "p2p-stack/p2p/protocol/circuitv2/relay/options.h"

namespace p2p::relay {
namespace {

namespace mh = p2p::metricshelper;
namespace pb = ::circuit::pb;
using base::metrics::CounterVec;

constexpr const char* kNamespace = "libp2p_relaysvc";

// The namespace goes in front of the name, so "status" is exposed as "libp2p_relaysvc_status".
base::metrics::Opts Named(const char* name, const char* help) {
  return base::metrics::Opts{.Namespace = kNamespace, .Name = name, .Help = help};
}

template <typename Vec>
std::shared_ptr<Vec> Make(const char* name, const char* help,
                          std::vector<std::string> labels = {}) {
  return std::make_shared<Vec>(Named(name, help), std::move(labels));
}

// Made once for the process, as every tracer shares them whichever registerer it was given.
struct Collectors {
  std::shared_ptr<base::metrics::GaugeVec> status =
      Make<base::metrics::GaugeVec>("status", "Relay Status");
  std::shared_ptr<CounterVec> reservations_total =
      Make<CounterVec>("reservations_total", "Relay Reservation Request", {"type"});
  std::shared_ptr<CounterVec> reservation_request_response_status_total =
      Make<CounterVec>("reservation_request_response_status_total",
                       "Relay Reservation Request Response Status", {"status"});
  std::shared_ptr<CounterVec> reservation_rejections_total = Make<CounterVec>(
      "reservation_rejections_total", "Relay Reservation Rejected Reason", {"reason"});
  std::shared_ptr<CounterVec> connections_total =
      Make<CounterVec>("connections_total", "Relay Connection Total", {"type"});
  std::shared_ptr<CounterVec> connection_request_response_status_total = Make<CounterVec>(
      "connection_request_response_status_total", "Relay Connection Request Status", {"status"});
  std::shared_ptr<CounterVec> connection_rejections_total = Make<CounterVec>(
      "connection_rejections_total", "Relay Connection Rejected Reason", {"reason"});
  std::shared_ptr<base::metrics::HistogramVec> connection_duration_seconds =
      std::make_shared<base::metrics::HistogramVec>(
          Named("connection_duration_seconds", "Relay Connection Duration"),
          std::vector<std::string>{}, base::metrics::DefaultBuckets());
  std::shared_ptr<CounterVec> data_transferred_bytes_total =
      Make<CounterVec>("data_transferred_bytes_total", "Bytes Transferred Total");

  // Taken once: the copy loops report on every write, and the unlabelled series need no look-up.
  base::metrics::Counter bytes = data_transferred_bytes_total->With({});
  // Like `bytes`, this must stay below the vector it comes from: members initialise in declaration
  // order, and moved up it would read a pointer not yet set.
  base::metrics::Histogram duration = connection_duration_seconds->With({});
};

// The first call builds the collectors, once even when threads race for it. The object is never
// deleted, so a report made during static destruction still finds it alive.
const Collectors& TheCollectors() {
  static const Collectors& c = *new Collectors();
  return c;
}

struct StatusLabels {
  const char* status_class;
  // Only for a rejection.
  const char* reason;
};

// Folds the wire codes into four classes. A code with no case of its own, such as 777, becomes
// "unknown" and does not fail.
StatusLabels Classify(pb::Status status) {
  switch (status) {
    case pb::OK:
      return {"ok", nullptr};
    case pb::RESERVATION_REFUSED:
      return {"rejected", "ip constraint violation"};
    case pb::RESOURCE_LIMIT_EXCEEDED:
      return {"rejected", "resource limit exceeded"};
    case pb::PERMISSION_DENIED:
      return {"rejected", "permission denied"};
    case pb::NO_RESERVATION:
      return {"rejected", "no reservation"};
    case pb::MALFORMED_MESSAGE:
      return {"rejected", "malformed message"};
    // The null reason makes CountRequest leave the rejections counter alone.
    case pb::CONNECTION_FAILED:
    case pb::UNEXPECTED_MESSAGE:
      return {"error", nullptr};
    default:
      return {"unknown", nullptr};
  }
}

// One request's outcome: its class, and for a rejection its reason too.
void CountRequest(CounterVec& statuses, CounterVec& rejections, pb::Status status) {
  const StatusLabels labels = Classify(status);
  // One pooled list serves both increments in turn. RESERVATION_REFUSED adds one to "rejected" and
  // one to "ip constraint violation"; OK adds only to "ok".
  mh::PooledLabels list;
  statuses.Inc(list.Set({labels.status_class}));
  if (labels.reason != nullptr) rejections.Inc(list.Set({labels.reason}));
}

class metricsTracer final : public MetricsTracer {
 public:
  void BytesTransferred(int bytes) override { c_.bytes.Add(bytes); }
  void ConnectionClosed(base::Duration life) override {
    mh::PooledLabels labels;
    c_.connections_total->Inc(labels.Set({"closed"}));
    // Whole seconds and the remainder are converted apart, so the fraction survives: 1500 ms gives
    // 1 + 500,000,000 / 1e9 = 1.5. The divisor relies on the remainder being counted in
    // nanoseconds.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(life);
    c_.duration.Observe(static_cast<double>(whole.count()) +
                        static_cast<double>((life - whole).count()) / 1e9);
  }
  void ConnectionOpened() override {
    mh::PooledLabels labels;
    c_.connections_total->Inc(labels.Set({"opened"}));
  }
  void ConnectionRequestHandled(pb::Status status) override {
    CountRequest(*c_.connection_request_response_status_total, *c_.connection_rejections_total,
                 status);
  }
  // Set, not added to, so the latest report from any tracer in the process stands.
  void RelayStatus(bool running) override { c_.status->Set({}, running ? 1 : 0); }
  void ReservationAllowed(bool renewal) override {
    mh::PooledLabels labels;
    c_.reservations_total->Inc(labels.Set({renewal ? "renewed" : "opened"}));
  }
  void ReservationClosed(int count) override {
    // A pass that dropped nothing leaves the series untouched, and a negative count never reaches
    // the counter, which may only grow.
    if (count <= 0) return;
    mh::PooledLabels labels;
    c_.reservations_total->Add(labels.Set({"closed"}), count);
  }
  void ReservationRequestHandled(pb::Status status) override {
    CountRequest(*c_.reservation_request_response_status_total, *c_.reservation_rejections_total,
                 status);
  }

 private:
  const Collectors& c_ = TheCollectors();
};

}  // namespace

MetricsTracerOption WithRegisterer(base::metrics::Registerer* reg) {
  return [reg](metricsTracerSetting& s) {
    if (reg != nullptr) s.reg = reg;
  };
}

std::shared_ptr<MetricsTracer> NewMetricsTracer(const std::vector<MetricsTracerOption>& opts) {
  metricsTracerSetting setting;
  // Applied in order, so of several registerers the last one that is not null is used.
  for (const auto& opt : opts) opt(setting);
  const Collectors& c = TheCollectors();
  // Lists every vector in `Collectors`. One added there must be added here too, or it would count
  // without being exposed.
  mh::RegisterCollectors(
      *setting.reg, {c.status, c.reservations_total, c.reservation_request_response_status_total,
                     c.reservation_rejections_total, c.connections_total,
                     c.connection_request_response_status_total, c.connection_rejections_total,
                     c.connection_duration_seconds, c.data_transferred_bytes_total});
  return std::make_shared<metricsTracer>();
}

Option WithMetricsTracer(std::shared_ptr<MetricsTracer> mt) {
  return [mt = std::move(mt)](relayOptions& r) -> base::Result<void> {
    // Copied, not moved: the option may be applied to more than one relay, and they then share the
    // tracer.
    r.metricsTracer = mt;
    return {};
  };
}

}  // namespace p2p::relay
