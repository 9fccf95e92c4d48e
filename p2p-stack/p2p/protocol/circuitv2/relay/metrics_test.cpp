/*
 * Checks the relay tracer through the collectors it fills: which ones exist, which labels a report
 * picks, that repeated reports allocate nothing and that concurrent ones are not lost. Most tests
 * register the collectors with a registerer of their own, look them up by full name and then
 * report through the tracer. The collectors belong to the process and keep their counts from one
 * test to the next, so counters are compared with a value read beforehand and not with an absolute
 * number.
 */
#include "p2p-stack/p2p/protocol/circuitv2/relay/metrics.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/task.h"
#include "base/testing/allocation_count.h"
#include "base/testing/assert_ok.h"
#include "p2p-stack/p2p/protocol/circuitv2/relay/options.h"

namespace p2p::relay {
namespace {

using namespace std::chrono_literals;
namespace pb = ::circuit::pb;
using base::metrics::CounterVec;

constexpr const char* kPrefix = "libp2p_relaysvc_";

// Looks a collector up by its name without the prefix and casts it to the expected kind. A missing
// collector and one of another kind both give null, which fails the test without ending it, so
// callers assert on the result before using it.
template <typename Vec>
std::shared_ptr<Vec> Find(base::metrics::Registerer& reg, const char* name) {
  auto found = std::dynamic_pointer_cast<Vec>(reg.Find(std::string(kPrefix) + name));
  EXPECT_NE(found, nullptr) << name;
  return found;
}

// Every series together: what a report added, whichever labels it chose.
double Sum(const CounterVec& c) {
  // Read before and after a report, the sum shows that nothing else moved: a status counted under
  // two classes would raise it by 2.
  double sum = 0;
  for (const auto& labels : c.Series()) sum += c.Value(labels);
  return sum;
}

TEST(RelayMetricsTest, CollectorsRegisteredOnceAndShared) {
  base::metrics::Registerer reg;
  auto mt = NewMetricsTracer({WithRegisterer(&reg)});
  // Registers the same collectors a second time, which must be accepted and add nothing.
  auto again = NewMetricsTracer({WithRegisterer(&reg)});
  ASSERT_TRUE(mt && again);

  enum Kind { kGauge, kCounter, kHistogram };
  const struct {
    const char* name;
    Kind kind;
    std::vector<std::string> labels;
    const char* help;
  } named[] = {
      {"status", kGauge, {}, "Relay Status"},
      {"reservations_total", kCounter, {"type"}, "Relay Reservation Request"},
      {"reservation_request_response_status_total",
       kCounter,
       {"status"},
       "Relay Reservation Request Response Status"},
      {"reservation_rejections_total", kCounter, {"reason"}, "Relay Reservation Rejected Reason"},
      {"connections_total", kCounter, {"type"}, "Relay Connection Total"},
      {"connection_request_response_status_total",
       kCounter,
       {"status"},
       "Relay Connection Request Status"},
      {"connection_rejections_total", kCounter, {"reason"}, "Relay Connection Rejected Reason"},
      {"connection_duration_seconds", kHistogram, {}, "Relay Connection Duration"},
      {"data_transferred_bytes_total", kCounter, {}, "Bytes Transferred Total"},
  };
  // The size must equal the nine rows of the table, so a collector added to the tracer without a
  // row here fails the test.
  EXPECT_EQ(reg.Gather().size(), std::size(named)) << "a second tracer registers nothing new";
  for (const auto& n : named) {
    SCOPED_TRACE(n.name);
    const std::string full = std::string(kPrefix) + n.name;
    auto c = reg.Find(full);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->FullName(), full);
    EXPECT_EQ(c->Help(), n.help);
    EXPECT_EQ(c->LabelNames(), n.labels);
    switch (n.kind) {
      case kGauge:
        // The cast checks the type, as a pointer to another kind of vector would come out null.
        EXPECT_NE(std::dynamic_pointer_cast<base::metrics::GaugeVec>(c), nullptr);
        break;
      case kCounter:
        EXPECT_NE(std::dynamic_pointer_cast<CounterVec>(c), nullptr);
        break;
      case kHistogram: {
        auto h = std::dynamic_pointer_cast<base::metrics::HistogramVec>(c);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->Bounds(), base::metrics::DefaultBuckets());
        break;
      }
    }
  }

  // A null registry keeps the process-wide one.
  ASSERT_TRUE(NewMetricsTracer({WithRegisterer(nullptr)}));
  EXPECT_NE(base::metrics::DefaultRegisterer().Find(std::string(kPrefix) + "status"), nullptr);
}

// Sends each status through both request reports and checks exactly which series moved.
TEST(RelayMetricsTest, RequestStatusClassesAndReasons) {
  base::metrics::Registerer reg;
  auto mt = NewMetricsTracer({WithRegisterer(&reg)});
  const struct {
    // An int and not the enum, so that a row can hold a code without an enumerator, such as 777.
    int code;
    const char* status_class;
    // Empty: no rejection is counted.
    std::string reason;
  } rows[] = {
      {pb::OK, "ok", ""},
      {pb::RESERVATION_REFUSED, "rejected", "ip constraint violation"},
      {pb::RESOURCE_LIMIT_EXCEEDED, "rejected", "resource limit exceeded"},
      {pb::PERMISSION_DENIED, "rejected", "permission denied"},
      {pb::NO_RESERVATION, "rejected", "no reservation"},
      {pb::MALFORMED_MESSAGE, "rejected", "malformed message"},
      {pb::CONNECTION_FAILED, "error", ""},
      {pb::UNEXPECTED_MESSAGE, "error", ""},
      {pb::UNUSED, "unknown", ""},
      {777, "unknown", ""},
  };
  const struct {
    const char* request;
    // A pointer to member lets one loop drive both reports, which share the mapping but write to
    // different counters.
    void (MetricsTracer::*report)(pb::Status);
    const char* statuses;
    const char* rejections;
  } requests[] = {
      {"reserve", &MetricsTracer::ReservationRequestHandled,
       "reservation_request_response_status_total", "reservation_rejections_total"},
      {"connect", &MetricsTracer::ConnectionRequestHandled,
       "connection_request_response_status_total", "connection_rejections_total"},
  };
  for (const auto& req : requests) {
    auto statuses = Find<CounterVec>(reg, req.statuses);
    auto rejections = Find<CounterVec>(reg, req.rejections);
    ASSERT_TRUE(statuses && rejections);
    for (const auto& row : rows) {
      SCOPED_TRACE(::testing::Message() << req.request << " " << row.code);
      // Read afresh for each row, since rows share series: the five rejected rows all add to
      // "rejected".
      const double class_before = statuses->Value({row.status_class});
      const double statuses_before = Sum(*statuses);
      const double rejections_before = Sum(*rejections);
      const double reason_before = row.reason.empty() ? 0 : rejections->Value({row.reason});

      ((*mt).*req.report)(static_cast<pb::Status>(row.code));

      EXPECT_EQ(statuses->Value({row.status_class}), class_before + 1);
      // With the check above, this proves a single increment: the expected class rose by 1, and so
      // did all classes together.
      EXPECT_EQ(Sum(*statuses), statuses_before + 1);
      if (row.reason.empty()) {
        EXPECT_EQ(Sum(*rejections), rejections_before) << "not a rejection";
      } else {
        EXPECT_EQ(rejections->Value({row.reason}), reason_before + 1);
        EXPECT_EQ(Sum(*rejections), rejections_before + 1);
      }
    }
  }
}

// Takes the gauge, the reservation and connection counters, the histogram and the byte counter
// through one sequence of reports.
TEST(RelayMetricsTest, ReservationsConnectionsAndBytes) {
  base::metrics::Registerer reg;
  auto mt = NewMetricsTracer({WithRegisterer(&reg)});
  auto status = Find<base::metrics::GaugeVec>(reg, "status");
  auto reservations = Find<CounterVec>(reg, "reservations_total");
  auto connections = Find<CounterVec>(reg, "connections_total");
  auto duration = Find<base::metrics::HistogramVec>(reg, "connection_duration_seconds");
  auto bytes = Find<CounterVec>(reg, "data_transferred_bytes_total");
  ASSERT_TRUE(status && reservations && connections && duration && bytes);

  mt->RelayStatus(true);
  // The gauge is set outright, so it can be compared with 1 and 0 without an earlier reading.
  EXPECT_EQ(status->Value({}), 1);
  mt->RelayStatus(false);
  EXPECT_EQ(status->Value({}), 0);

  const double opened = reservations->Value({"opened"});
  const double renewed = reservations->Value({"renewed"});
  const double closed = reservations->Value({"closed"});
  // One new reservation, two renewals, then three closed in a single report. The steps 1, 2 and 3
  // differ, so swapped labels would show.
  mt->ReservationAllowed(false);
  mt->ReservationAllowed(true);
  mt->ReservationAllowed(true);
  mt->ReservationClosed(3);
  EXPECT_EQ(reservations->Value({"opened"}), opened + 1);
  EXPECT_EQ(reservations->Value({"renewed"}), renewed + 2);
  EXPECT_EQ(reservations->Value({"closed"}), closed + 3);
  const double all = Sum(*reservations);
  mt->ReservationClosed(0);  // a garbage-collection pass that dropped nothing
  EXPECT_EQ(Sum(*reservations), all);

  const double conn_opened = connections->Value({"opened"});
  const double conn_closed = connections->Value({"closed"});
  const auto before = duration->Get({});
  mt->ConnectionOpened();
  mt->ConnectionClosed(1500ms);
  // A life of minutes with a fraction: 120 whole seconds plus 0.25, which shows that neither part
  // is dropped.
  mt->ConnectionClosed(2min + 250ms);
  EXPECT_EQ(connections->Value({"opened"}), conn_opened + 1);
  EXPECT_EQ(connections->Value({"closed"}), conn_closed + 2);
  const auto after = duration->Get({});
  EXPECT_EQ(after.Count, before.Count + 2);
  EXPECT_DOUBLE_EQ(after.Sum - before.Sum, 1.5 + 120.25);
  // 1.5 s lies above 1 and within 2.5; 120.25 s is above every bound.
  const auto& bounds = duration->Bounds();
  // lower_bound gives the first bound not below 1.5, here 2.5, and its index is that of the bucket
  // the value falls into.
  const size_t within = std::lower_bound(bounds.begin(), bounds.end(), 1.5) - bounds.begin();
  EXPECT_EQ(after.BucketCounts[within] - before.BucketCounts[within], 1u);
  // The last bucket lies past the final bound and takes only the 120.25 s life. If buckets were
  // cumulative, it would have risen by 2.
  EXPECT_EQ(after.BucketCounts.back() - before.BucketCounts.back(), 1u);

  const double sent = bytes->Value({});
  mt->BytesTransferred(2048);
  mt->BytesTransferred(17);
  // Bytes are summed, not calls: 2048 + 17 = 2065.
  EXPECT_EQ(bytes->Value({}), sent + 2065);
}

TEST(RelayMetricsTest, HotReportsAllocateNothing) {
  auto mt = NewMetricsTracer();
  // Covers accepted, rejected and failed requests as well as bytes. A rejection sets its label
  // list twice, so both the short and the long path of the request count are measured.
  const auto ops = [&] {
    mt->BytesTransferred(1024);
    mt->ReservationRequestHandled(pb::OK);
    mt->ReservationRequestHandled(pb::RESERVATION_REFUSED);
    mt->ConnectionRequestHandled(pb::NO_RESERVATION);
    mt->ConnectionRequestHandled(pb::CONNECTION_FAILED);
  };
  // This first run may allocate; only the second one, inside AllocationsDuring, is counted.
  ops();  // makes the series
  const std::optional<int64_t> n = base::testing::AllocationsDuring(ops);
  if (!n) GTEST_SKIP() << "allocations are not counted in sanitizer builds";
  EXPECT_EQ(*n, 0);
}

// Four tasks report 2000 times each, so bytes must rise by 3 * 4 * 2000 = 24000 and "ok" by 8000.
// A lost update would leave a total short.
TEST(RelayMetricsTest, ReportsFromManyThreadsAllCount) {
  base::metrics::Registerer reg;
  auto mt = NewMetricsTracer({WithRegisterer(&reg)});
  auto bytes = Find<CounterVec>(reg, "data_transferred_bytes_total");
  auto statuses = Find<CounterVec>(reg, "connection_request_response_status_total");
  ASSERT_TRUE(bytes && statuses);
  const double bytes_before = bytes->Value({});
  const double ok_before = statuses->Value({"ok"});
  constexpr int kThreads = 4;
  constexpr int kReports = 2000;
  {
    // The block bounds the tasks' life. Their bodies use `mt` by reference, and the totals may be
    // read only once the last report is in.
    std::vector<std::unique_ptr<base::Task>> tasks;
    for (int t = 0; t < kThreads; ++t) {
      tasks.push_back(std::make_unique<base::Task>([&](const base::Context&) {
        for (int i = 0; i < kReports; ++i) {
          mt->BytesTransferred(3);
          mt->ConnectionRequestHandled(pb::OK);
        }
      }));
    }
  }  // joined
  EXPECT_EQ(bytes->Value({}), bytes_before + 3.0 * kThreads * kReports);
  EXPECT_EQ(statuses->Value({"ok"}), ok_before + kThreads * kReports);
}

// Applies the option straight to a settings object, with no relay running, and expects the very
// same tracer in it.
TEST(RelayMetricsTest, WithMetricsTracerSetsTheRelaysTracer) {
  relayOptions r;
  EXPECT_EQ(r.metricsTracer, nullptr);
  auto mt = NewMetricsTracer();
  ASSERT_OK(WithMetricsTracer(mt)(r));
  EXPECT_EQ(r.metricsTracer, mt);
}

}  // namespace
}  // namespace p2p::relay
