/*
 * Checks the total order of WakeTime values and what each kind answers when asked for a timer
 * deadline or an instant.
 */
#include "base/wake_time.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(WakeTimeTest, OrderingAndTimerDeadline) {
  const Time now = Time(1h);
  const WakeTime none = WakeTime::None();
  const WakeTime immediately = WakeTime::Immediately();
  const WakeTime soon = WakeTime::At(now + 1ms);
  const WakeTime later = WakeTime::At(now + 1s);
  // A zero instant is an ordinary instant, not a marker.
  const WakeTime at_zero = WakeTime::At(Time());

  EXPECT_TRUE(WakeTime().IsNone());
  EXPECT_FALSE(at_zero.IsNone());
  EXPECT_FALSE(at_zero.IsImmediately());
  // Both sides carry Time() here, so only the kind, which is compared before the time, can make
  // this strict.
  EXPECT_LT(immediately, at_zero);
  EXPECT_LT(at_zero, soon);
  EXPECT_LT(soon, later);
  EXPECT_LT(later, none);
  EXPECT_EQ(std::min({none, later, soon}), soon);
  EXPECT_EQ(std::min(soon, immediately), immediately);

  EXPECT_EQ(none.TimerDeadline(now), std::nullopt);
  EXPECT_EQ(immediately.TimerDeadline(now), now);
  // An At value ignores the `now` it is given; only Immediately uses it.
  EXPECT_EQ(later.TimerDeadline(now), now + 1s);
  EXPECT_EQ(later.Instant(), now + 1s);
  EXPECT_EQ(immediately.Instant(), std::nullopt);
}

}  // namespace
}  // namespace base
