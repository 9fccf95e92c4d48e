/*
 * Checks the metrics in three layers: the values a real bus produces through a tracer, the
 * allocation cost of calling the tracer directly, and the registry and histogram rules underneath.
 * Each test uses its own registerer, but the bus's collectors are shared by the whole process, so
 * their counts are compared as differences.
 */
#include "p2p-stack/p2p/host/eventbus/metrics.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/metrics/registry.h"
#include "base/testing/allocation_count.h"
#include "p2p-stack/core/event/events.h"
#include "p2p-stack/p2p/host/eventbus/basic.h"

namespace p2p::eventbus {
namespace {

using base::metrics::CounterVec;
using base::metrics::GaugeVec;
using event::EventType;

// Gives null when the name is missing or belongs to another collector type. EXPECT_NE records the
// failure without stopping the test, so callers must check the pointer before using it.
template <typename T>
std::shared_ptr<T> Collector(base::metrics::Registerer& reg, const std::string& name) {
  auto c = std::dynamic_pointer_cast<T>(reg.Find("libp2p_eventbus_" + name));
  EXPECT_NE(c, nullptr) << name;
  return c;
}

TEST(EventBusMetricsTest, TracerRecordsWhatTheBusReports) {
  base::metrics::Registerer reg;
  auto tracer = NewMetricsTracer({WithRegisterer(reg)});
  (void)NewMetricsTracer({WithRegisterer(reg)});  // registering again is accepted
  auto emitted = Collector<CounterVec>(reg, "events_emitted_total");
  auto subscribers = Collector<GaugeVec>(reg, "subscribers_total");
  auto queue_length = Collector<GaugeVec>(reg, "subscriber_queue_length");
  auto queue_full = Collector<GaugeVec>(reg, "subscriber_queue_full");
  auto queued = Collector<CounterVec>(reg, "subscriber_event_queued");
  ASSERT_TRUE(emitted && subscribers && queue_length && queue_full && queued);
  EXPECT_EQ(emitted->Help(), "Events Emitted");
  EXPECT_EQ(queue_full->LabelNames(), std::vector<std::string>{"subscriber_name"});

  // The collectors are process-wide: compare against what was there before.
  const std::vector<std::string> label = {"EvtLocalReachabilityChanged"};
  const double emitted_before = emitted->Value(label);
  const double subscribers_before = subscribers->Value(label);
  const double queued_before = queued->Value({"metrics-sub"});

  auto bus = NewBus({WithMetricsTracer(tracer)});
  const auto type = EventType::Of<event::EvtLocalReachabilityChanged>();
  // Capacity 2 lets the first event leave room and the second fill the queue, so both values of
  // the full gauge are seen without blocking Emit.
  auto sub = bus->Subscribe(type, {BufSize(2), Name("metrics-sub")});
  auto em = bus->Emitter(type);
  ASSERT_TRUE(sub.has_value() && em.has_value());
  // Only the subscription counts here; the emitter of the same type adds nothing.
  EXPECT_EQ(subscribers->Value(label), subscribers_before + 1);

  ASSERT_TRUE((*em)->Emit(event::EvtLocalReachabilityChanged{}).has_value());
  EXPECT_EQ(queue_length->Value({"metrics-sub"}), 1);
  EXPECT_EQ(queue_full->Value({"metrics-sub"}), 0);
  ASSERT_TRUE((*em)->Emit(event::EvtLocalReachabilityChanged{}).has_value());
  EXPECT_EQ(queue_length->Value({"metrics-sub"}), 2);
  EXPECT_EQ(queue_full->Value({"metrics-sub"}), 1);
  EXPECT_EQ(queued->Value({"metrics-sub"}), queued_before + 2);
  EXPECT_EQ(emitted->Value(label), emitted_before + 2);

  ASSERT_TRUE((*sub)->Close().has_value());
  EXPECT_EQ(subscribers->Value(label), subscribers_before);
}

// Compares a second run of the same calls with the first, which creates the series and may
// allocate.
TEST(EventBusMetricsTest, OperationsAllocateNothingOnceTheirSeriesExist) {
  base::metrics::Registerer reg;
  auto tracer = NewMetricsTracer({WithRegisterer(reg)});
  const auto type = EventType::Of<event::EvtLocalReachabilityChanged>();
  // Too long for the usual inline buffer of std::string, so copying the name would show up as an
  // allocation.
  const std::string name = "a-subscriber-with-a-long-name";
  const auto ops = [&] {
    tracer->AddSubscriber(type);
    tracer->EventEmitted(type);
    tracer->SubscriberQueueLength(name, 3);
    tracer->SubscriberQueueFull(name, true);
    tracer->SubscriberEventQueued(name);
    tracer->RemoveSubscriber(type);
  };
  ops();  // makes the series
  const std::optional<int64_t> n = base::testing::AllocationsDuring(ops);
  if (!n) GTEST_SKIP() << "allocations are not counted in sanitizer builds";
  EXPECT_EQ(*n, 0);
}

// A name can be registered once. The same collector again gives AlreadyRegisteredError, which
// callers can tell apart from a clash with a different collector of that name.
TEST(MetricsRegistryTest, RegistrationAndHistograms) {
  base::metrics::Registerer reg;
  auto a = std::make_shared<CounterVec>(base::metrics::Opts{"ns", "hits", "Hits"},
                                        std::vector<std::string>{"kind"});
  ASSERT_TRUE(reg.Register(a).has_value());
  auto twice = reg.Register(a);
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().IsA<base::metrics::AlreadyRegisteredError>());
  auto other = reg.Register(std::make_shared<GaugeVec>(base::metrics::Opts{"ns", "hits", "x"},
                                                       std::vector<std::string>{}));
  ASSERT_FALSE(other.has_value());
  EXPECT_FALSE(other.error().IsA<base::metrics::AlreadyRegisteredError>());

  base::metrics::HistogramVec h(base::metrics::Opts{"", "latency", "Latency"}, {"peer"},
                                {0.1, 1, 10});
  // Buckets are cumulative and include their upper bound: 0.05 and 0.1 fall under 0.1, 0.5 brings
  // the next to 3, and 20 exceeds the last bound, so it appears only in Count and Sum.
  for (double v : {0.05, 0.1, 0.5, 20.0}) h.Observe({"p"}, v);
  const auto snap = h.Get({"p"});
  EXPECT_EQ(snap.Count, 4u);
  EXPECT_DOUBLE_EQ(snap.Sum, 20.65);
  EXPECT_EQ(snap.BucketCounts, (std::vector<uint64_t>{2, 3, 3}));
  // A label never observed reads as zero in each bucket rather than failing.
  EXPECT_EQ(h.Get({"other"}).BucketCounts, (std::vector<uint64_t>{0, 0, 0}));
}

}  // namespace
}  // namespace p2p::eventbus
