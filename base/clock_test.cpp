#include "base/clock.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace base
