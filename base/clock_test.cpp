#include "base/clock.h"

#include <gtest/gtest.h>

#include "base/event.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, WallTimeMovesWithAdvanceAndJumpsAloneOnSetWall) {
  const WallTime before = std::chrono::system_clock::now();
  ManualClock clock;
  const WallTime start = clock.WallNow();
  EXPECT_GE(start, before) << "starts at the real wall time, so real certificates stay valid";
  EXPECT_LE(start, std::chrono::system_clock::now());

  const Time t0 = clock.Now();
  WallTime seen_by_timer{};
  clock.Schedule(t0 + 10s, [&] { seen_by_timer = clock.WallNow(); });
  clock.Advance(30s);
  EXPECT_EQ(seen_by_timer, start + 10s) << "a timer reads the wall time of its deadline";
  EXPECT_EQ(clock.WallNow(), start + 30s);

  // A wall clock that steps back (an NTP correction) moves neither Now() nor the timers.
  const WallTime jumped = start - 24h;
  clock.Schedule(clock.Now() + 1s, [] {});
  clock.SetWall(jumped);
  EXPECT_EQ(clock.WallNow(), jumped);
  EXPECT_EQ(clock.Now(), t0 + 30s);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(5s);
  EXPECT_EQ(clock.WallNow(), jumped + 5s);
}

TEST(RealClockTest, WallNowIsTheSystemWallClock) {
  const WallTime before = std::chrono::system_clock::now();
  const WallTime now = RealClock().WallNow();
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::chrono::system_clock::now());
}

// The timer thread is woken only for a deadline before the one it sleeps until: a function due
// earlier than the thread's current wait runs on time, and one due later, or behind a cancelled
// one, runs when the thread wakes for what it slept for.
TEST(RealClockTest, RunsEachFunctionWhateverItsPlaceInTheQueue) {
  Clock& clock = RealClock();
  const Time start = clock.Now();
  Event far;
  Event early;
  Event behind_cancelled;
  Event later;
  const Clock::TimerId far_id = clock.Schedule(start + 1h, [&] { far.Fire(); });
  clock.Schedule(start + 20ms, [&] { early.Fire(); });
  ASSERT_TRUE(early.WaitFor(10s)) << "a function earlier than the thread's wait never ran";
  EXPECT_GE(clock.Now(), start + 20ms);

  const Time now = clock.Now();
  const Clock::TimerId cancelled =
      clock.Schedule(now + 30ms, [] { ADD_FAILURE() << "cancelled ran"; });
  clock.Schedule(now + 60ms, [&] { behind_cancelled.Fire(); });
  clock.Schedule(now + 90ms, [&] { later.Fire(); });
  EXPECT_TRUE(clock.Cancel(cancelled));
  EXPECT_TRUE(behind_cancelled.WaitFor(10s)) << "a function behind a cancelled one never ran";
  EXPECT_TRUE(later.WaitFor(10s)) << "a function later than the thread's wait never ran";
  EXPECT_GE(clock.Now(), now + 90ms);

  EXPECT_TRUE(clock.Cancel(far_id));
  EXPECT_FALSE(far.IsFired());
}

}  // namespace
}  // namespace base
