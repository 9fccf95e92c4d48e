/*
 * Checks the identify tracer through the registry it fills: first the names, help texts, labels
 * and bucket bounds, then which series each callback moves, and last that counting does not
 * allocate once the series exist. The collectors belong to the process and not to a test's
 * registry, so counts carry over from one test to the next. Counters and histograms are therefore
 * compared with values read just before the operation, while gauges are checked directly because
 * each send overwrites them.
 */
#include "p2p-stack/p2p/protocol/identify/metrics_tracer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing/allocation_count.h"
#include "p2p-stack/core/event/events.h"

namespace p2p::identify {
namespace {

// Adds the common prefix to the name. The result is null both when nothing is registered under it
// and when the collector is of another type than T; the expectation records the failure but does
// not stop the test.
template <typename T>
std::shared_ptr<T> Find(base::metrics::Registerer& reg, const std::string& name) {
  auto c = std::dynamic_pointer_cast<T>(reg.Find("libp2p_identify_" + name));
  EXPECT_NE(c, nullptr) << name;
  return c;
}

TEST(IdentifyMetricsTracerTest, TheEightCollectors) {
  base::metrics::Registerer reg;
  // The tracer is dropped at once, which does not matter here: the collectors live as long as the
  // process and stay registered.
  std::ignore = NewMetricsTracer({WithRegisterer(&reg)});
  const struct {
    const char* name;
    const char* help;
    std::vector<std::string> labels;
  } want[] = {
      {"identify_pushes_triggered_total", "Pushes Triggered", {"trigger"}},
      {"identify_total", "Identify", {"dir"}},
      {"identify_push_total", "Identify Push", {"dir"}},
      {"conn_push_support_total", "Identify Connection Push Support", {"support"}},
      {"protocols_count", "Protocols Count", {}},
      {"addrs_count", "Address Count", {}},
      {"protocols_received", "Number of Protocols received", {}},
      {"addrs_received", "Number of addrs received", {}},
  };
  // The loop below finds missing collectors; comparing the sizes also catches one that was
  // registered but is not in the table.
  EXPECT_EQ(reg.Gather().size(), std::size(want));
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    auto c = reg.Find(std::string("libp2p_identify_") + w.name);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Help(), w.help);
    EXPECT_EQ(c->LabelNames(), w.labels);
  }
  // Written out in full instead of computed, so that a change to the way the bounds are generated
  // shows up here.
  const std::vector<double> bounds = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                      13, 14, 15, 16, 17, 18, 19, 20, 25, 30, 35, 40,
                                      45, 50, 55, 60, 65, 70, 75, 80, 85, 90, 95, 100};
  EXPECT_EQ(Find<base::metrics::HistogramVec>(reg, "protocols_received")->Bounds(), bounds);
  EXPECT_EQ(Find<base::metrics::HistogramVec>(reg, "addrs_received")->Bounds(), bounds);
}

TEST(IdentifyMetricsTracerTest, DirectionsAndLabels) {
  base::metrics::Registerer reg;
  auto t = NewMetricsTracer({WithRegisterer(&reg)});
  // A second tracer on the same registry: the same collectors, nothing registered twice.
  auto second = NewMetricsTracer({WithRegisterer(&reg)});
  EXPECT_EQ(reg.Gather().size(), 8u);
  auto identify = Find<base::metrics::CounterVec>(reg, "identify_total");
  auto push = Find<base::metrics::CounterVec>(reg, "identify_push_total");
  auto triggered = Find<base::metrics::CounterVec>(reg, "identify_pushes_triggered_total");
  auto support = Find<base::metrics::CounterVec>(reg, "conn_push_support_total");
  auto protocols = Find<base::metrics::GaugeVec>(reg, "protocols_count");
  auto addrs = Find<base::metrics::GaugeVec>(reg, "addrs_count");
  auto protocols_received = Find<base::metrics::HistogramVec>(reg, "protocols_received");
  auto addrs_received = Find<base::metrics::HistogramVec>(reg, "addrs_received");
  // Stops the test before the rows and checks below dereference a collector that was not found.
  ASSERT_TRUE(identify && push && triggered && support && protocols && addrs &&
              protocols_received && addrs_received);

  // What each operation counts, as a change from before.
  const struct {
    const char* name;
    std::function<void(MetricsTracer&)> op;
    std::shared_ptr<base::metrics::CounterVec> counter;
    const char* label;
  } cases[] = {
      {"push sent", [](MetricsTracer& m) { m.IdentifySent(true, 3, 2); }, push, "outbound"},
      {"answer sent", [](MetricsTracer& m) { m.IdentifySent(false, 3, 2); }, identify, "inbound"},
      {"push received", [](MetricsTracer& m) { m.IdentifyReceived(true, 30, 7); }, push, "inbound"},
      {"answer received", [](MetricsTracer& m) { m.IdentifyReceived(false, 30, 7); }, identify,
       "outbound"},
      {"protocols changed",
       [](MetricsTracer& m) { m.TriggeredPushes(event::EvtLocalProtocolsUpdated{}); }, triggered,
       "protocols_updated"},
      {"addresses changed",
       [](MetricsTracer& m) { m.TriggeredPushes(event::EvtLocalAddressesUpdated{}); }, triggered,
       "addresses_updated"},
      {"another event",
       [](MetricsTracer& m) { m.TriggeredPushes(event::EvtPeerConnectednessChanged{}); }, triggered,
       "unknown"},
      {"supported", [](MetricsTracer& m) { m.ConnPushSupport(identifyPushSupport::Supported); },
       support, "supported"},
      {"not supported",
       [](MetricsTracer& m) { m.ConnPushSupport(identifyPushSupport::Unsupported); }, support,
       "not supported"},
      {"unknown support", [](MetricsTracer& m) { m.ConnPushSupport(identifyPushSupport::Unknown); },
       support, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew for each row, since earlier rows and tests may already have counted into this
    // series. The two tracers then add one each, so a series at 2 must end at 4.
    const double before = c.counter->Value({c.label});
    c.op(*t);
    c.op(*second);
    EXPECT_EQ(c.counter->Value({c.label}), before + 2) << "both tracers count into one collector";
  }

  // The rows above last sent 3 protocols and 2 addresses, so reading 12 and 4 shows that the
  // gauges are replaced and not added to.
  t->IdentifySent(true, 12, 4);
  EXPECT_EQ(protocols->Value({}), 12);
  EXPECT_EQ(addrs->Value({}), 4);
  // Copies taken before the next call, because the histograms already hold what the rows above
  // observed.
  const auto protocols_before = protocols_received->Get({});
  const auto addrs_before = addrs_received->Get({});
  // 21 lies between two bounds, 20 and 25, and 101 lies just above the last one, 100.
  t->IdentifyReceived(false, 21, 101);
  const auto protocols_after = protocols_received->Get({});
  const auto addrs_after = addrs_received->Get({});
  // One bucket for each of the 36 bounds and none for larger values. The check is fatal because
  // the lines below index buckets 19 and 20.
  ASSERT_EQ(protocols_after.BucketCounts.size(), 36u);
  EXPECT_EQ(protocols_after.Count, protocols_before.Count + 1);
  EXPECT_EQ(protocols_after.Sum, protocols_before.Sum + 21);
  // Cumulative buckets: 21 is above the 20th bound (20) and within the 21st (25).
  EXPECT_EQ(protocols_after.BucketCounts[19], protocols_before.BucketCounts[19]);
  EXPECT_EQ(protocols_after.BucketCounts[20], protocols_before.BucketCounts[20] + 1);
  // The observation still raises the total count, although no bucket takes it.
  EXPECT_EQ(addrs_after.Count, addrs_before.Count + 1);
  EXPECT_EQ(addrs_after.BucketCounts.back(), addrs_before.BucketCounts.back())
      << "101 is above every bound";
}

TEST(IdentifyMetricsTracerTest, CountingAllocatesNothing) {
  auto t = NewMetricsTracer();
  // Built outside the measured operations, so that an allocation made by wrapping the event is not
  // charged to the tracer.
  const event::Event trigger = event::EvtLocalAddressesUpdated{};
  // Calls all four callbacks, and the two exchange callbacks with both values of the push flag, so
  // every branch that chooses a direction is measured.
  const auto ops = [&] {
    t->IdentifySent(true, 3, 2);
    t->IdentifySent(false, 3, 2);
    t->IdentifyReceived(true, 3, 2);
    t->IdentifyReceived(false, 3, 2);
    t->TriggeredPushes(trigger);
    t->ConnPushSupport(identifyPushSupport::Unsupported);
  };
  // The first use of a label value may allocate its series, so one unmeasured run comes first;
  // without it the count below would include that set-up.
  ops();  // makes the series
  // Empty when the build cannot count allocations; the test is then reported as skipped and not as
  // passed.
  const std::optional<int64_t> n = base::testing::AllocationsDuring(ops);
  if (!n) GTEST_SKIP() << "allocations are not counted in sanitizer builds";
  EXPECT_EQ(*n, 0);
}

}  // namespace
}  // namespace p2p::identify
