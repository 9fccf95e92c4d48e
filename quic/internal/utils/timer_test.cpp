#include "quic/internal/utils/timer.h"

#include <gtest/gtest.h>

#include "base/clock.h"

namespace quic::utils {
namespace {

using namespace std::chrono_literals;

// A run loop re-arms its timer on every pass, mostly to the deadline it already has; each
// deadline must fire exactly once, and a consumed firing must not block re-arming.
TEST(TimerTest, RunLoopRearmingFiresEachDeadlineOnce) {
  base::ManualClock clock;
  Timer timer(clock);
  const base::Time start = clock.Now();
  int fired = 0;
  auto pass = [&](std::optional<base::Time> deadline) {
    timer.Reset(deadline);
    if (timer.Channel().TryPop()) {
      timer.SetRead();
      ++fired;
    }
  };

  pass(start + 10ms);
  pass(start + 10ms);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(10ms);
  pass(start + 10ms);  // the pending firing is still there to be taken
  EXPECT_EQ(fired, 1);
  pass(start + 10ms);  // consumed: re-armed for a deadline in the past, fires at once
  EXPECT_EQ(fired, 2);

  pass(start + 30ms);
  clock.Advance(10ms);
  pass(start + 40ms);  // moved before firing: nothing yet
  EXPECT_EQ(fired, 2);
  clock.Advance(20ms);
  pass(start + 40ms);
  EXPECT_EQ(fired, 3);

  pass(std::nullopt);
  clock.Advance(1h);
  pass(std::nullopt);
  EXPECT_EQ(fired, 3);
  EXPECT_EQ(timer.Deadline(), std::nullopt);
}

}  // namespace
}  // namespace quic::utils
