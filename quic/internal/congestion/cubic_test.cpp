#include "quic/internal/congestion/cubic.h"

#include <gtest/gtest.h>

namespace quic::congestion {
namespace {

using protocol::ByteCount;

// Expected windows come from testdata/cubic_reference.py, which computes the growth law with
// float32 rounding after every single-precision step and unbounded integers elsewhere.
TEST(CubicTest, MatchesTheReferenceComputation) {
  enum class Op { kLoss, kAck, kAppLimited };
  struct Step {
    Op op;
    ByteCount acked;
    ByteCount window;
    int64_t min_rtt_ms;
    int64_t time_ms;
    ByteCount expected;
  };
  // Rows: a cut by 1 %; the concave climb back to the old maximum and the convex growth beyond
  // it; a cut below the old maximum (which remembers 99.5 % of the window); a restart after an
  // application-limited period; an epoch of 33 s, whose cube no longer fits 64 bits; a window
  // below the emulated TCP window, which then wins.
  const Step steps[] = {
      {Op::kLoss, 0, 200000, 0, 0, 198000},         {Op::kAck, 12000, 198000, 100, 0, 198324},
      {Op::kAck, 12000, 198324, 100, 500, 199434},  {Op::kAck, 1200, 199434, 100, 1500, 199999},
      {Op::kAck, 24000, 199999, 100, 1700, 200000}, {Op::kAck, 1200, 200000, 100, 4000, 201200},
      {Op::kAck, 60000, 201200, 100, 4100, 205529}, {Op::kLoss, 0, 205529, 0, 0, 203473},
      {Op::kAck, 1200, 203473, 100, 4200, 203805},  {Op::kLoss, 0, 203805, 0, 0, 201766},
      {Op::kAck, 1200, 201766, 100, 4300, 201971},  {Op::kAppLimited, 0, 0, 0, 0, 0},
      {Op::kAck, 1200, 201971, 100, 9000, 202147},  {Op::kAck, 1200, 202147, 100, 42000, 203347},
      {Op::kAck, 1200, 150000, 100, 42100, 201971},
  };
  const base::Time start = base::Time(base::hours(24));
  Cubic cubic;
  int row = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "row " << row++);
    switch (s.op) {
      case Op::kLoss:
        EXPECT_EQ(cubic.CongestionWindowAfterPacketLoss(s.window), s.expected);
        break;
      case Op::kAck:
        EXPECT_EQ(
            cubic.CongestionWindowAfterAck(s.acked, s.window, base::milliseconds(s.min_rtt_ms),
                                           start + base::milliseconds(s.time_ms)),
            s.expected);
        break;
      case Op::kAppLimited:
        cubic.OnApplicationLimited();
        break;
    }
  }
}

}  // namespace
}  // namespace quic::congestion
