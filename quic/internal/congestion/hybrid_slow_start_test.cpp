#include "quic/internal/congestion/hybrid_slow_start.h"

#include <gtest/gtest.h>

namespace quic::congestion {
namespace {

using base::microseconds;
using base::milliseconds;

// Feeds the 50 samples of one round: 49 at `latest` + 10 ms, the last at `latest`.
bool RunRound(HybridSlowStart& hss, base::Duration latest, base::Duration min_rtt,
              protocol::ByteCount window) {
  for (int i = 0; i < 49; ++i) {
    EXPECT_FALSE(hss.ShouldExitSlowStart(latest + milliseconds(10), min_rtt, window));
  }
  return hss.ShouldExitSlowStart(latest, min_rtt, window);
}

TEST(HybridSlowStartTest, DelayThresholdIsAQuarterOfMinRTTWithinBounds) {
  struct Case {
    const char* name;
    base::Duration min_rtt;
    base::Duration threshold;
  };
  const Case cases[] = {
      {"10 ms raised to the floor", milliseconds(40), milliseconds(20)},
      {"in range", milliseconds(200), milliseconds(50)},
      {"125 ms capped", milliseconds(500), milliseconds(80)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HybridSlowStart at_threshold;
    EXPECT_FALSE(RunRound(at_threshold, c.min_rtt + c.threshold, c.min_rtt, 400));
    HybridSlowStart above;
    EXPECT_TRUE(RunRound(above, c.min_rtt + c.threshold + microseconds(1), c.min_rtt, 400));
  }
}

TEST(HybridSlowStartTest, TheFiftiethSampleDecidesAndLaterOnesDoNot) {
  HybridSlowStart hss;
  hss.OnPacketSent(7);  // the first round ends with the acknowledgement of a later packet
  const base::Duration min_rtt = milliseconds(100);
  // The round's minimum is 120 ms (not above 100 + 25 ms): no exit.
  for (int i = 0; i < 49; ++i)
    EXPECT_FALSE(hss.ShouldExitSlowStart(milliseconds(200), min_rtt, 400));
  EXPECT_FALSE(hss.ShouldExitSlowStart(milliseconds(120), min_rtt, 400));
  // Samples after the 50th neither lower the minimum nor decide again.
  EXPECT_FALSE(hss.ShouldExitSlowStart(milliseconds(300), min_rtt, 400));

  hss.OnPacketAcked(7);
  EXPECT_FALSE(hss.ShouldExitSlowStart(milliseconds(300), min_rtt, 400));
  // Only a new round takes new samples.
  hss.OnPacketAcked(8);
  EXPECT_TRUE(RunRound(hss, milliseconds(130), min_rtt, 400));
}

TEST(HybridSlowStartTest, SmallWindowOnlyDelaysTheExit) {
  HybridSlowStart hss;
  EXPECT_FALSE(RunRound(hss, milliseconds(200), milliseconds(100), 199));
  // Found stays found, whatever the window and the samples.
  EXPECT_TRUE(hss.ShouldExitSlowStart(milliseconds(100), milliseconds(100), 10));
  hss.OnPacketAcked(1000);
  EXPECT_TRUE(hss.ShouldExitSlowStart(milliseconds(100), milliseconds(100), 10));
}

}  // namespace
}  // namespace quic::congestion
