/*
 * Records what the relay finder reports as metrics. One process-wide set of collectors is built on
 * first use, and the tracers hold a reference to it and no state of their own, so two tracers add
 * to the same numbers. NewMetricsTracer applies its options, registers the collectors with the
 * chosen registerer, creates a few zero series and hands out a tracer. From then on a call on the
 * tracer becomes one or more writes to a counter or gauge, with label values picked from fixed
 * strings.
 */
#include "p2p-stack/p2p/host/autorelay/metrics.h"

#include <chrono>
#include <string>

#include "p2p-stack/p2p/metricshelper/metricshelper.h"
#include "p2p-stack/p2p/protocol/circuitv2/client/reservation.h"

namespace p2p::autorelay {
namespace {

namespace mh = p2p::metricshelper;
namespace pb = ::circuit::pb;

// Joined to a collector's own name with an underscore: "status" is found in a registry as
// "libp2p_autorelay_status".
constexpr const char* kNamespace = "libp2p_autorelay";

base::metrics::Opts Named(const char* name, const char* help) {
  return base::metrics::Opts{.Namespace = kNamespace, .Name = name, .Help = help};
}

// With no labels given the collector has a single series, which the tracer addresses with an empty
// label list, {}.
template <typename Vec>
std::shared_ptr<Vec> Make(const char* name, const char* help,
                          std::vector<std::string> labels = {}) {
  return std::make_shared<Vec>(Named(name, help), std::move(labels));
}

// Made once for the process, as every tracer shares them whichever registerer it was given.
struct Collectors {
  std::shared_ptr<base::metrics::GaugeVec> status =
      Make<base::metrics::GaugeVec>("status", "relay finder active");
  std::shared_ptr<base::metrics::CounterVec> reservations_opened_total =
      Make<base::metrics::CounterVec>("reservations_opened_total", "Reservations Opened");
  std::shared_ptr<base::metrics::CounterVec> reservations_closed_total =
      Make<base::metrics::CounterVec>("reservations_closed_total", "Reservations Closed");
  std::shared_ptr<base::metrics::CounterVec> reservation_requests_outcome_total =
      Make<base::metrics::CounterVec>("reservation_requests_outcome_total",
                                      "Reservation Request Outcome", {"request_type", "outcome"});
  std::shared_ptr<base::metrics::CounterVec> relay_addresses_updated_total =
      Make<base::metrics::CounterVec>("relay_addresses_updated_total",
                                      "Relay Addresses Updated Count");
  std::shared_ptr<base::metrics::GaugeVec> relay_addresses_count =
      Make<base::metrics::GaugeVec>("relay_addresses_count", "Relay Addresses Count");
  std::shared_ptr<base::metrics::CounterVec> candidates_circuit_v2_support_total =
      Make<base::metrics::CounterVec>("candidates_circuit_v2_support_total",
                                      "Candidates supporting circuit v2", {"support"});
  std::shared_ptr<base::metrics::CounterVec> candidates_total =
      Make<base::metrics::CounterVec>("candidates_total", "Candidates Total", {"type"});
  std::shared_ptr<base::metrics::GaugeVec> candidate_loop_state =
      Make<base::metrics::GaugeVec>("candidate_loop_state", "Candidate Loop State");
  std::shared_ptr<base::metrics::GaugeVec> scheduled_work_time =
      Make<base::metrics::GaugeVec>("scheduled_work_time", "Scheduled Work Times", {"work_type"});
  std::shared_ptr<base::metrics::GaugeVec> desired_reservations =
      Make<base::metrics::GaugeVec>("desired_reservations", "Desired Reservations");
};

// Built on the first call, which the language makes safe against concurrent first callers. The
// object is deliberately not deleted, so a tracer still used while statics are destroyed at exit
// writes to live collectors.
const Collectors& TheCollectors() {
  static const Collectors& c = *new Collectors();
  return c;
}

// Whole seconds since the epoch, rounded down: 1767000001.999 gives 1767000001. Floor also rounds
// down before the epoch, where a plain cast would round toward zero: -0.5 s gives -1.
double UnixSeconds(base::WallTime t) {
  return static_cast<double>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

class metricsTracer final : public MetricsTracer {
 public:
  // Additions and removals are two growing series of one counter, told apart by "type". The number
  // currently held is their difference: 5 added and 2 removed leave 3.
  void CandidateAdded(int count) override {
    mh::PooledLabels labels;
    c_.candidates_total->Add(labels.Set({"added"}), count);
  }
  void CandidateChecked(bool supports_circuit_v2) override {
    mh::PooledLabels labels;
    c_.candidates_circuit_v2_support_total->Inc(labels.Set({supports_circuit_v2 ? "yes" : "no"}));
  }
  // The enum's number is the exported value, so renumbering candidateLoopState changes what
  // existing readers of the gauge see.
  void CandidateLoopState(candidateLoopState state) override {
    c_.candidate_loop_state->Set({}, static_cast<double>(state));
  }
  void CandidateRemoved(int count) override {
    mh::PooledLabels labels;
    c_.candidates_total->Add(labels.Set({"removed"}), count);
  }
  // A gauge takes the latest total, not a change: calls with 5 and then 3 leave 3.
  void DesiredReservations(int count) override { c_.desired_reservations->Set({}, count); }
  void RelayAddressCount(int count) override { c_.relay_addresses_count->Set({}, count); }
  void RelayAddressUpdated() override { c_.relay_addresses_updated_total->Inc({}); }
  void RelayFinderStatus(bool active) override { c_.status->Set({}, active ? 1 : 0); }
  void ReservationEnded(int count) override { c_.reservations_closed_total->Add({}, count); }
  void ReservationOpened(int count) override { c_.reservations_opened_total->Add({}, count); }
  // Counts one outcome under the pair (request type, outcome). The label values must stay in the
  // order the collector declares them, "request_type" before "outcome".
  void ReservationRequestFinished(bool is_refresh, const std::optional<base::Error>& err) override {
    mh::PooledLabels labels;
    c_.reservation_requests_outcome_total->Inc(
        labels.Set({is_refresh ? "refresh" : "new", getReservationRequestStatus(err)}));
    // A refresh extends a reservation that was already counted, so only a granted new request adds
    // one here. Reporting that same reservation through ReservationOpened as well would count it
    // twice.
    if (!is_refresh && !err) c_.reservations_opened_total->Inc({});
  }
  // Writes the four due times as Unix seconds, one series per kind of work. leastFrequentInterval
  // is a duration, not a due time, and is not exported.
  void ScheduledWorkUpdated(const scheduledWorkTimes& times) override {
    // The text is the "work_type" label and so identifies the series; changing it starts a new
    // series and leaves the old one at its last value.
    const std::pair<const char*, base::WallTime> works[] = {
        {"allowed peer source call", times.nextAllowedCallToPeerSource},
        {"reservation refresh", times.nextRefresh},
        {"clear backoff", times.nextBackoff},
        {"old candidate check", times.nextOldCandidateCheck},
    };
    mh::PooledLabels labels;
    for (const auto& [work_type, when] : works) {
      c_.scheduled_work_time->Set(labels.Set({work_type}), UnixSeconds(when));
    }
  }

 private:
  // Bound when the tracer is constructed; the collectors outlive it, so the reference cannot
  // dangle.
  const Collectors& c_ = TheCollectors();
};

}  // namespace

MetricsTracerOption WithRegisterer(base::metrics::Registerer* reg) {
  return [reg](metricsTracerSetting& s) {
    // A null pointer leaves the setting as it was, so a caller can pass on an optional registerer
    // without checking it.
    if (reg != nullptr) s.reg = reg;
  };
}

// Options run in the order given, so of several registerers the last one that is not null is used.
std::shared_ptr<MetricsTracer> NewMetricsTracer(const std::vector<MetricsTracerOption>& opts) {
  metricsTracerSetting setting;
  for (const auto& opt : opts) opt(setting);
  const Collectors& c = TheCollectors();
  // Must list the whole of Collectors: a collector added to the struct but not here would still be
  // written to, yet would not appear in the registerer.
  mh::RegisterCollectors(
      *setting.reg,
      {c.status, c.reservations_opened_total, c.reservations_closed_total,
       c.reservation_requests_outcome_total, c.relay_addresses_updated_total,
       c.relay_addresses_count, c.candidates_circuit_v2_support_total, c.candidates_total,
       c.candidate_loop_state, c.scheduled_work_time, c.desired_reservations});
  // Series that show from the start, so that a rate over them is defined before the first event.
  c.reservation_requests_outcome_total->Add({"refresh", "success"}, 0);
  // Adding 0 creates the series without changing its count, so a later tracer can repeat this
  // harmlessly. Failure outcomes get their series when they first occur.
  c.reservation_requests_outcome_total->Add({"new", "success"}, 0);
  c.candidates_circuit_v2_support_total->Add({"yes"}, 0);
  c.candidates_circuit_v2_support_total->Add({"no"}, 0);
  return std::make_shared<metricsTracer>();
}

// Maps an error to one of seven fixed strings. Using the error's own text would open a new series
// per message; this way the outcome counter has at most 2 x 7 = 14 series.
const char* getReservationRequestStatus(const std::optional<base::Error>& err) {
  if (!err) return "success";
  const auto* rerr = err->As<client::ReservationError>();
  // An error with no reservation error in its chain, such as a failed dial, has no status to read.
  if (rerr == nullptr) return "err other";
  switch (rerr->Status) {
    case pb::RESERVATION_REFUSED:
      return "reservation refused";
    case pb::RESOURCE_LIMIT_EXCEEDED:
      return "resource limit exceeded";
    case pb::PERMISSION_DENIED:
      return "permission denied";
    case pb::CONNECTION_FAILED:
      return "connection failed";
    case pb::MALFORMED_MESSAGE:
      return "malformed message";
    // Statuses without a label of their own end here too, for example NO_RESERVATION and
    // UNEXPECTED_MESSAGE.
    default:
      return "err other";
  }
}

}  // namespace p2p::autorelay
