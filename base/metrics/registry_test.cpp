/*
 * Tests that handles and the vectors they come from see the same series, that updating an existing
 * series allocates no memory, and which bounds the bucket helpers give. The allocation tests skip
 * themselves when the counting helper returns no number.
 */
#include "base/metrics/registry.h"

#include <gtest/gtest.h>

#include "base/testing/allocation_count.h"

namespace base::metrics {
namespace {

TEST(RegistryTest, HistogramSeriesMadeWithoutObservationKeepsLaterOnes) {
  HistogramVec h(Opts{"ns", "h", "help"}, {"dir"}, {1, 10});
  EXPECT_FALSE(h.Exists({"inbound"}));
  h.Create({"inbound"});
  ASSERT_TRUE(h.Exists({"inbound"}));
  EXPECT_FALSE(h.Exists({"outbound"}));
  HistogramVec::Snapshot made = h.Get({"inbound"});
  EXPECT_EQ(made.Count, 0u);
  EXPECT_EQ(made.BucketCounts, (std::vector<uint64_t>{0, 0}));

  h.Observe({"inbound"}, 5);
  // Creating the series again must leave the observation above in place.
  h.Create({"inbound"});
  HistogramVec::Snapshot observed = h.Get({"inbound"});
  EXPECT_EQ(observed.Count, 1u);
  EXPECT_EQ(observed.Sum, 5);
  // 5 lies above 1 and within 10, so only the second bucket counts it.
  EXPECT_EQ(observed.BucketCounts, (std::vector<uint64_t>{0, 1}));
}

// Only a new series takes memory: the pre-made one is then observed without any.
TEST(RegistryTest, ObservingAPremadeSeriesAllocatesNothing) {
  HistogramVec h(Opts{"ns", "h", "help"}, {"dir"}, {1, 10});
  // Built outside the measured calls, so that its own strings are not counted.
  const LabelValues labels = {"outbound"};
  const std::optional<int64_t> made = testing::AllocationsDuring([&] { h.Create(labels); });
  if (!made) GTEST_SKIP() << "allocations are not counted in sanitizer builds";
  // Making the series allocates at least its map node and buckets. A count above zero also shows
  // that the measurement works, which gives the zero below its meaning.
  EXPECT_GT(*made, 0);
  EXPECT_EQ(testing::AllocationsDuring([&] { h.Observe(labels, 3); }), 0);
}

TEST(RegistryTest, ChildHandlesUpdateTheSeriesTheVectorReports) {
  CounterVec c(Opts{"ns", "c", "help"}, {"type"});
  const Counter initial = c.With({"initial"});
  initial.Inc();
  initial.Add(2.5);
  c.Inc({"initial"});
  // A handle taken before other series are made stays on its own.
  c.With({"1rtt"}).Inc();
  initial.Inc();
  // The handle added 1, 2.5 and 1, and the vector added 1 by label: 5.5 in all.
  EXPECT_EQ(c.Value({"initial"}), 5.5);
  EXPECT_EQ(c.Value({"1rtt"}), 1);
  // Sorted by label, not by creation: "1rtt" was made second but its digit sorts before a letter.
  EXPECT_EQ(c.Series(), (std::vector<LabelValues>{{"1rtt"}, {"initial"}}));

  HistogramVec h(Opts{"ns", "h", "help"}, {"dir"}, {1, 10});
  const Histogram out = h.With({"outgoing"});
  for (double v : {0.5, 1.0, 3.0, 10.0, 11.0}) out.Observe(v);
  h.Observe({"outgoing"}, 2);
  const HistogramVec::Snapshot got = h.Get({"outgoing"});
  EXPECT_EQ(got.Count, 6u);
  // 0.5 + 1 + 3 + 10 + 11 from the handle and 2 from the vector.
  EXPECT_EQ(got.Sum, 27.5);
  // Cumulative, each bound inclusive; 11 is above every bound.
  EXPECT_EQ(got.BucketCounts, (std::vector<uint64_t>{2, 5}));
}

TEST(RegistryTest, HandlesUpdateWithoutAllocating) {
  CounterVec c(Opts{"ns", "c", "help"}, {"type"});
  HistogramVec h(Opts{"ns", "h", "help"}, {"dir"}, DefaultBuckets());
  // Both handles are taken before measuring, because With may allocate when it makes a series.
  const Counter counter = c.With({"1rtt"});
  const Histogram histogram = h.With({"incoming"});
  const std::optional<int64_t> used = testing::AllocationsDuring([&] {
    counter.Inc();
    histogram.Observe(0.3);
  });
  if (!used) GTEST_SKIP() << "allocations are not counted in sanitizer builds";
  EXPECT_EQ(*used, 0);
}

TEST(RegistryTest, BucketLayouts) {
  EXPECT_EQ(DefaultBuckets(),
            (std::vector<double>{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}));
  EXPECT_EQ(ExponentialBuckets(0.5, 2, 4), (std::vector<double>{0.5, 1, 2, 4}));
  EXPECT_TRUE(ExponentialBuckets(1, 2, 0).empty());
}

}  // namespace
}  // namespace base::metrics
