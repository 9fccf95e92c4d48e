/*
 * Checks the autorelay tracer through the registry it writes to: which collectors exist, what each
 * operation changes, and how request errors become outcome labels. The collectors live as long as
 * the process and are shared between tests, so counters are compared before and after an
 * operation, not with fixed totals. A table of operations and expected effects runs against the
 * plain tracer, a wrapper around it and an empty wrapper. The last test feeds in errors from a
 * real refusal and a real failed connect over loopback swarms.
 */
#include "p2p-stack/p2p/host/autorelay/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p2p-stack/p2p/host/blank/blank.h"
#include "p2p-stack/p2p/net/swarm/testing/loopback_swarm.h"
#include "p2p-stack/p2p/protocol/circuitv2/client/reservation.h"
#include "p2p-stack/p2p/protocol/circuitv2/testing/relay_node.h"

namespace p2p::autorelay {
namespace {

using namespace std::chrono_literals;
namespace pb = ::circuit::pb;

// Bounds the network calls of the real-failure test, so that a hang ends as a failure.
constexpr base::Duration kWatchdog = 10s;

// A series of one collector: its name after the namespace and its label values.
struct Series {
  const char* collector;
  // In the order the collector declares its label names: {"new", "success"} means request_type
  // "new" and outcome "success".
  base::metrics::LabelValues labels;
};

// The series' value; the collectors are process-wide, so a test compares before and after.
double Read(base::metrics::Registerer& reg, const Series& s) {
  auto c = reg.Find(std::string("libp2p_autorelay_") + s.collector);
  // The registry hands back a general collector, so the kind is found by trying the counter type
  // and then the gauge type.
  if (auto counter = std::dynamic_pointer_cast<base::metrics::CounterVec>(c))
    return counter->Value(s.labels);
  if (auto gauge = std::dynamic_pointer_cast<base::metrics::GaugeVec>(c))
    return gauge->Value(s.labels);
  // Marks the test failed but lets it go on; the 0 returned only satisfies the signature.
  ADD_FAILURE() << "no counter or gauge " << s.collector;
  return 0;
}

// The fraction lets a test place a time inside a second, to show how the tracer rounds it.
base::WallTime UnixTime(int64_t secs, base::Duration fraction = {}) {
  return base::WallTime(std::chrono::seconds(secs)) + fraction;
}

// Covers the collectors' names, help texts and labels, the series that exist before any event, and
// the sharing between tracers and registerers.
TEST(AutoRelayMetricsTest, CollectorsRegisteredOnceAndShared) {
  base::metrics::Registerer reg;
  auto mt = NewMetricsTracer({WithRegisterer(&reg)});
  // Taken before the second tracer is made, so that the later comparison shows whether that one
  // added anything.
  const size_t registered = reg.Gather().size();
  auto again = NewMetricsTracer({WithRegisterer(&reg)});
  ASSERT_TRUE(mt && again);
  EXPECT_EQ(registered, 11u);
  EXPECT_EQ(reg.Gather().size(), registered) << "a second tracer registers nothing new";

  struct Named {
    const char* name;
    const char* help;
    std::vector<std::string> labels;
  };
  // The expected export, written out by hand instead of taken from the implementation, so that a
  // renamed metric or label fails here.
  const Named named[] = {
      {"status", "relay finder active", {}},
      {"reservations_opened_total", "Reservations Opened", {}},
      {"reservations_closed_total", "Reservations Closed", {}},
      {"reservation_requests_outcome_total",
       "Reservation Request Outcome",
       {"request_type", "outcome"}},
      {"relay_addresses_updated_total", "Relay Addresses Updated Count", {}},
      {"relay_addresses_count", "Relay Addresses Count", {}},
      {"candidates_circuit_v2_support_total", "Candidates supporting circuit v2", {"support"}},
      {"candidates_total", "Candidates Total", {"type"}},
      {"candidate_loop_state", "Candidate Loop State", {}},
      {"scheduled_work_time", "Scheduled Work Times", {"work_type"}},
      {"desired_reservations", "Desired Reservations", {}},
  };
  for (const Named& n : named) {
    SCOPED_TRACE(n.name);
    const std::string full = std::string("libp2p_autorelay_") + n.name;
    auto c = reg.Find(full);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->FullName(), full);
    EXPECT_EQ(c->Help(), n.help);
    EXPECT_EQ(c->LabelNames(), n.labels);
  }

  // The success and support series exist from the start, before any request or check.
  auto outcome = std::dynamic_pointer_cast<base::metrics::CounterVec>(
      reg.Find("libp2p_autorelay_reservation_requests_outcome_total"));
  auto support = std::dynamic_pointer_cast<base::metrics::CounterVec>(
      reg.Find("libp2p_autorelay_candidates_circuit_v2_support_total"));
  ASSERT_TRUE(outcome && support);
  // A superset check, because other tests in the same process may already have added more outcomes
  // to the shared counter.
  EXPECT_THAT(outcome->Series(), ::testing::IsSupersetOf<base::metrics::LabelValues>(
                                     {{"new", "success"}, {"refresh", "success"}}));
  EXPECT_THAT(support->Series(),
              ::testing::IsSupersetOf<base::metrics::LabelValues>({{"no"}, {"yes"}}));

  // Both tracers, and one on the default registerer, write into the same collectors.
  const Series added{"candidates_total", {"added"}};
  const double before = Read(reg, added);
  // The amounts 1, 2 and 4 give a different sum for any subset, so a total other than 7 tells
  // which tracer's write was lost.
  mt->CandidateAdded(1);
  again->CandidateAdded(2);
  // Also registers the collectors with the default registerer, which the last read of this test
  // relies on.
  NewMetricsTracer()->CandidateAdded(4);
  EXPECT_EQ(Read(reg, added), before + 7);
  EXPECT_EQ(Read(base::metrics::DefaultRegisterer(), added), before + 7);
}

// Each operation with what it does to its series: a counter grows by `value`, a gauge is set to
// it. The same table drives the tracer, a wrapper around it, and a wrapper without one.
struct Effect {
  Series series;
  // For a counter the expected growth, where 0 states that the series must not move; for a gauge
  // the expected final value.
  double value;
  bool gauge = false;
};
struct Op {
  const char* name;
  // Takes the interface, so that the same step can drive the tracer and both wrappers.
  std::function<void(MetricsTracer&)> run;
  std::vector<Effect> effects;
};

// Builds the table afresh per call. Where an operation could plausibly touch a neighbouring
// series, that series is listed with an effect of 0.
std::vector<Op> Operations() {
  // Wrapped once, so that the outcome is right only if the status is found through the error's
  // chain.
  const base::Error refused = base::Wrap(
      client::NewReservationError(pb::RESERVATION_REFUSED, "reservation failed"), "reserve");
  // The fractions check rounding down: 1767000001.999 must be exported as 1767000001, where
  // rounding to nearest would give 1767000002. The four times differ, so a swapped label shows.
  // leastFrequentInterval has no series, hence no effect in the table.
  scheduledWorkTimes times{
      .leastFrequentInterval = 30min,
      .nextRefresh = UnixTime(1767000001, 999ms),
      .nextBackoff = UnixTime(1767000002),
      .nextOldCandidateCheck = UnixTime(1767000003, 1ms),
      .nextAllowedCallToPeerSource = UnixTime(1767000004),
  };
  return {
      {"CandidateAdded",
       [](MetricsTracer& m) { m.CandidateAdded(3); },
       {{{"candidates_total", {"added"}}, 3}}},
      {"CandidateChecked",
       [](MetricsTracer& m) {
         // One true and two false give unequal counts, 1 and 2, so that swapped "yes" and "no"
         // labels would be noticed.
         m.CandidateChecked(true);
         m.CandidateChecked(false);
         m.CandidateChecked(false);
       },
       {{{"candidates_circuit_v2_support_total", {"yes"}}, 1},
        {{"candidates_circuit_v2_support_total", {"no"}}, 2}}},
      {"CandidateLoopState",
       [](MetricsTracer& m) { m.CandidateLoopState(candidateLoopState::kWaitingForTrigger); },
       {{{"candidate_loop_state", {}}, 2, true}}},
      {"CandidateRemoved",
       [](MetricsTracer& m) { m.CandidateRemoved(2); },
       {{{"candidates_total", {"removed"}}, 2}, {{"candidates_total", {"added"}}, 0}}},
      {"DesiredReservations",
       [](MetricsTracer& m) { m.DesiredReservations(5); },
       {{{"desired_reservations", {}}, 5, true}}},
      {"RelayAddressCount",
       [](MetricsTracer& m) { m.RelayAddressCount(7); },
       {{{"relay_addresses_count", {}}, 7, true}}},
      {"RelayAddressUpdated",
       [](MetricsTracer& m) { m.RelayAddressUpdated(); },
       {{{"relay_addresses_updated_total", {}}, 1}}},
      {"RelayFinderStatus",
       [](MetricsTracer& m) { m.RelayFinderStatus(true); },
       {{{"status", {}}, 1, true}}},
      {"ReservationEnded",
       [](MetricsTracer& m) { m.ReservationEnded(2); },
       {{{"reservations_closed_total", {}}, 2}}},
      {"ReservationOpened",
       [](MetricsTracer& m) { m.ReservationOpened(4); },
       {{{"reservations_opened_total", {}}, 4}}},
      {"granted new request",
       [](MetricsTracer& m) { m.ReservationRequestFinished(false, {}); },
       {{{"reservation_requests_outcome_total", {"new", "success"}}, 1},
        {{"reservations_opened_total", {}}, 1}}},
      {"granted refresh",
       [](MetricsTracer& m) { m.ReservationRequestFinished(true, {}); },
       {{{"reservation_requests_outcome_total", {"refresh", "success"}}, 1},
        {{"reservations_opened_total", {}}, 0}}},
      {"refused new request",
       [refused](MetricsTracer& m) { m.ReservationRequestFinished(false, refused); },
       {{{"reservation_requests_outcome_total", {"new", "reservation refused"}}, 1},
        {{"reservation_requests_outcome_total", {"new", "success"}}, 0},
        {{"reservations_opened_total", {}}, 0}}},
      {"ScheduledWorkUpdated",
       [times](MetricsTracer& m) { m.ScheduledWorkUpdated(times); },
       {{{"scheduled_work_time", {"allowed peer source call"}}, 1767000004, true},
        {{"scheduled_work_time", {"reservation refresh"}}, 1767000001, true},
        {{"scheduled_work_time", {"clear backoff"}}, 1767000002, true},
        {{"scheduled_work_time", {"old candidate check"}}, 1767000003, true}}},
  };
}

// Gauges set to values no operation of the table sets, so that a write shows.
void ResetGauges(MetricsTracer& mt) {
  // The table sets state 2, so state 3 serves as the reset value; likewise -1 stands against the
  // counts 5 and 7, and false against true.
  mt.CandidateLoopState(candidateLoopState::kStopped);
  mt.DesiredReservations(-1);
  mt.RelayAddressCount(-1);
  mt.RelayFinderStatus(false);
  // Default times, which differ from the four instants in the table.
  mt.ScheduledWorkUpdated({});
}

// Runs the whole table against three targets. The empty wrapper has to accept the same calls and
// leave the series as they were.
TEST(AutoRelayMetricsTest, OperationsThroughTracerAndWrapper) {
  base::metrics::Registerer reg;
  auto mt = NewMetricsTracer({WithRegisterer(&reg)});
  // Writes through the same tracer as the first target, so reading one registry serves all three.
  wrappedMetricsTracer around(mt);
  wrappedMetricsTracer empty;
  struct Target {
    const char* name;
    MetricsTracer& tracer;
    bool records;
  };
  const Target targets[] = {{"tracer", *mt, true},
                            {"wrapper with a tracer", around, true},
                            {"wrapper without one", empty, false}};
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    for (const Op& op : Operations()) {
      SCOPED_TRACE(op.name);
      // Reset through the real tracer, not the target: the empty wrapper would drop the writes,
      // and the gauges would keep the previous target's values, which equal the expected ones.
      ResetGauges(*mt);
      std::vector<double> before;
      // Read after the reset, so that for a gauge `before` holds the reset value.
      for (const Effect& e : op.effects) before.push_back(Read(reg, e.series));
      op.run(t.tracer);
      for (size_t i = 0; i < op.effects.size(); ++i) {
        const Effect& e = op.effects[i];
        SCOPED_TRACE(fmt::format("{} {}", e.series.collector, fmt::join(e.series.labels, ",")));
        // Three cases: a target that does not record leaves the old value, a gauge takes the value
        // itself, and a counter grows by it. For DesiredReservations(5) the tracer gives 5 and the
        // empty wrapper leaves -1; for CandidateAdded(3) a counter at 7 goes to 10, or stays at 7.
        const double want = !t.records ? before[i] : e.gauge ? e.value : before[i] + e.value;
        EXPECT_EQ(Read(reg, e.series), want);
      }
    }
  }
}

// Calls the mapping directly. Besides the five statuses with their own label it covers no error,
// two statuses that fall to "err other", a status two wraps deep, and an error of another kind.
TEST(AutoRelayMetricsTest, RequestOutcomeByReservationStatus) {
  struct Case {
    const char* name;
    std::optional<base::Error> err;
    const char* want;
  };
  const Case cases[] = {
      {"no error", std::nullopt, "success"},
      {"refused", client::NewReservationError(pb::RESERVATION_REFUSED, "r"), "reservation refused"},
      {"resource limit", client::NewReservationError(pb::RESOURCE_LIMIT_EXCEEDED, "r"),
       "resource limit exceeded"},
      {"permission", client::NewReservationError(pb::PERMISSION_DENIED, "r"), "permission denied"},
      {"connection", client::NewReservationError(pb::CONNECTION_FAILED, "r"), "connection failed"},
      {"malformed", client::NewReservationError(pb::MALFORMED_MESSAGE, "r"), "malformed message"},
      {"no reservation", client::NewReservationError(pb::NO_RESERVATION, "r"), "err other"},
      {"unexpected message", client::NewReservationError(pb::UNEXPECTED_MESSAGE, "r"), "err other"},
      {"found through causes",
       base::Wrap(base::Wrap(client::NewReservationError(pb::PERMISSION_DENIED, "r"), "inner"),
                  "outer"),
       "permission denied"},
      {"no reservation error", base::Error("failed to dial"), "err other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(getReservationRequestStatus(c.err), c.want);
  }
}

// Real failures as the finder meets them: a refusal by a relay, and a connect that fails
// before any reservation is asked for.
TEST(AutoRelayMetricsTest, OutcomeOfRealReservationFailures) {
  // One deadline shared by the reservation and the connect below.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWatchdog);
  auto relay_net = swarm::testing::NewLoopbackSwarm().value();
  auto self_net = swarm::testing::NewLoopbackSwarm().value();
  auto relay_host = blank::NewBlankHost(relay_net->swarm, {});
  auto self_host = blank::NewBlankHost(self_net->swarm, {});
  circuitv2::testing::RelayNode relay(relay_host, relay_net->key);
  // Makes the relay answer with a refusal, so that the client builds the error from a real reply.
  relay.SetReserve({.refuse = pb::RESERVATION_REFUSED});

  // Goes through the real client, so the status under test is the one that client puts in its
  // error.
  auto refused = client::Reserve(ctx, *self_host, relay_net->Info());
  ASSERT_FALSE(refused.has_value());
  // Does not listen, and the connect below passes no addresses for it, so there is nothing to
  // dial.
  auto stranger = swarm::testing::NewLoopbackSwarm(/*listen=*/false).value();
  auto unreachable = self_host->Connect(ctx, peer::AddrInfo{.ID = stranger->id, .Addrs = {}});
  ASSERT_FALSE(unreachable.has_value());

  base::metrics::Registerer reg;
  auto mt = NewMetricsTracer({WithRegisterer(&reg)});
  const Series refused_new{"reservation_requests_outcome_total", {"new", "reservation refused"}};
  const Series other_refresh{"reservation_requests_outcome_total", {"refresh", "err other"}};
  const Series opened{"reservations_opened_total", {}};
  // Read after the tracer is made, since that is what registers the collectors with this registry.
  const double before_refused = Read(reg, refused_new);
  const double before_other = Read(reg, other_refresh);
  const double before_opened = Read(reg, opened);
  mt->ReservationRequestFinished(false, refused.error());
  // Reported as a refresh, so that the two failures land in series differing in both labels.
  mt->ReservationRequestFinished(true, unreachable.error());
  EXPECT_EQ(Read(reg, refused_new), before_refused + 1) << refused.error();
  EXPECT_EQ(Read(reg, other_refresh), before_other + 1) << unreachable.error();
  // Neither failure may count as an opened reservation, not even the one reported for a new
  // request.
  EXPECT_EQ(Read(reg, opened), before_opened);

  for (auto* net : {relay_net.get(), self_net.get(), stranger.get()}) {
    std::ignore = net->swarm->Close();
  }
}

}  // namespace
}  // namespace p2p::autorelay
