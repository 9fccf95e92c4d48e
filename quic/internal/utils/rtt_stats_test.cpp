#include "quic/internal/utils/rtt_stats.h"

#include <gtest/gtest.h>

namespace quic::utils {
namespace {

using base::microseconds;
using base::milliseconds;

TEST(RTTStatsTest, SamplesAndSmoothing) {
  RTTStats rtt;
  EXPECT_EQ(rtt.PTO(false), milliseconds(200));

  rtt.UpdateRTT(milliseconds(100), base::Duration::zero());
  EXPECT_EQ(rtt.MinRTT(), milliseconds(100));
  EXPECT_EQ(rtt.SmoothedRTT(), milliseconds(100));
  EXPECT_EQ(rtt.MeanDeviation(), milliseconds(50));
  EXPECT_EQ(rtt.PTO(false), milliseconds(300));
  rtt.SetMaxAckDelay(milliseconds(25));
  EXPECT_EQ(rtt.PTO(true), milliseconds(325));

  rtt.UpdateRTT(milliseconds(50), base::Duration::zero());
  EXPECT_EQ(rtt.MinRTT(), milliseconds(50));
  EXPECT_EQ(rtt.LatestRTT(), milliseconds(50));
  EXPECT_EQ(rtt.MeanDeviation(), microseconds(50000));
  EXPECT_EQ(rtt.SmoothedRTT(), microseconds(93750));

  // A sample equal to the smoothed RTT (in whole microseconds) shrinks only the deviation.
  rtt.UpdateRTT(microseconds(93750) + base::nanoseconds(999), base::Duration::zero());
  EXPECT_EQ(rtt.SmoothedRTT(), microseconds(93750));
  EXPECT_EQ(rtt.MeanDeviation(), microseconds(37500));
}

TEST(RTTStatsTest, AckDelayCorrection) {
  RTTStats rtt;
  rtt.UpdateRTT(milliseconds(10), base::Duration::zero());
  // 30 ms - 10 ms minimum leaves room for a 5 ms delay: the sample is corrected.
  rtt.UpdateRTT(milliseconds(30), milliseconds(5));
  EXPECT_EQ(rtt.LatestRTT(), milliseconds(25));
  // A delay larger than sendDelta - minRTT would go below the minimum: used uncorrected.
  rtt.UpdateRTT(milliseconds(12), milliseconds(5));
  EXPECT_EQ(rtt.LatestRTT(), milliseconds(12));
  EXPECT_EQ(rtt.MinRTT(), milliseconds(10));
  // The minimum is the raw sample, not the corrected one.
  rtt.UpdateRTT(milliseconds(8), milliseconds(4));
  EXPECT_EQ(rtt.MinRTT(), milliseconds(8));
}

TEST(RTTStatsTest, IgnoredInputsAndResets) {
  RTTStats rtt;
  rtt.UpdateRTT(base::Duration::zero(), base::Duration::zero());
  rtt.UpdateRTT(-milliseconds(5), base::Duration::zero());
  EXPECT_EQ(rtt.SmoothedRTT(), base::Duration::zero());
  EXPECT_EQ(rtt.MinRTT(), base::Duration::zero());

  rtt.SetInitialRTT(milliseconds(40));
  EXPECT_EQ(rtt.SmoothedRTT(), milliseconds(40));
  EXPECT_EQ(rtt.LatestRTT(), milliseconds(40));
  EXPECT_EQ(rtt.PTO(false), milliseconds(41));  // no deviation yet: the 1 ms granularity
  // The first real sample replaces the seed entirely.
  rtt.UpdateRTT(milliseconds(80), base::Duration::zero());
  EXPECT_EQ(rtt.SmoothedRTT(), milliseconds(80));
  rtt.SetInitialRTT(milliseconds(5));
  EXPECT_EQ(rtt.SmoothedRTT(), milliseconds(80));

  rtt.SetMaxAckDelay(milliseconds(25));
  rtt.ResetForPathMigration();
  EXPECT_EQ(rtt.SmoothedRTT(), base::Duration::zero());
  EXPECT_EQ(rtt.MinRTT(), base::Duration::zero());
  EXPECT_EQ(rtt.MeanDeviation(), base::Duration::zero());
  EXPECT_EQ(rtt.MaxAckDelay(), milliseconds(25));
  rtt.UpdateRTT(milliseconds(60), base::Duration::zero());
  EXPECT_EQ(rtt.SmoothedRTT(), milliseconds(60));  // counted as a first sample again
}

}  // namespace
}  // namespace quic::utils
