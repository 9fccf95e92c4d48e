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
  h.Create({"inbound"});
  HistogramVec::Snapshot observed = h.Get({"inbound"});
  EXPECT_EQ(observed.Count, 1u);
  EXPECT_EQ(observed.Sum, 5);
  EXPECT_EQ(observed.BucketCounts, (std::vector<uint64_t>{0, 1}));
}

// Only a new series takes memory: the pre-made one is then observed without any.
TEST(RegistryTest, ObservingAPremadeSeriesAllocatesNothing) {
  HistogramVec h(Opts{"ns", "h", "help"}, {"dir"}, {1, 10});
  const LabelValues labels = {"outbound"};
  const std::optional<int64_t> made = testing::AllocationsDuring([&] { h.Create(labels); });
  if (!made) GTEST_SKIP() << "allocations are not counted in sanitizer builds";
  EXPECT_GT(*made, 0);
  EXPECT_EQ(testing::AllocationsDuring([&] { h.Observe(labels, 3); }), 0);
}

}  // namespace
}  // namespace base::metrics
