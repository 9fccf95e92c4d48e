/*
 * Checks the delays as plain arithmetic through Wait, then the pacing through Run on a clock moved
 * by hand, so no test sleeps.
 */
#include "p2p-stack/p2p/host/basic/internal/backoff/backoff.h"

#include <gtest/gtest.h>

#include <limits>

namespace p2p::internal::backoff {
namespace {

using namespace std::chrono_literals;

TEST(ExpBackoffTest, WaitDoublesFromTheDefaultsUpToTheCapWithoutOverflow) {
  const ExpBackoff defaults;
  EXPECT_EQ(defaults.Wait(0), 0ns);
  EXPECT_EQ(defaults.Wait(1), 100ms);
  EXPECT_EQ(defaults.Wait(2), 200ms);
  // Nine doublings: 100 ms * 512. A tenth would give 102.4 s, past the cap of 60 s.
  EXPECT_EQ(defaults.Wait(10), 51200ms);
  EXPECT_EQ(defaults.Wait(11), 60s) << "the eleventh failure hits the cap";
  EXPECT_EQ(defaults.Wait(std::numeric_limits<int>::max()), 60s);
  ExpBackoff custom;
  custom.Delay = 1s;
  custom.MaxDelay = 5s;
  EXPECT_EQ(custom.Wait(3), 4s);
  EXPECT_EQ(custom.Wait(4), 5s);
  ExpBackoff huge;
  // The first doubling gives two thirds of the maximum; the second would overflow, so the cap is
  // taken instead.
  huge.Delay = base::Duration::max() / 3;
  huge.MaxDelay = base::Duration::max();
  EXPECT_EQ(huge.Wait(3), base::Duration::max()) << "capped, not wrapped";
}

TEST(ExpBackoffTest, FailuresSpaceTheAttemptsAndASuccessResets) {
  base::ManualClock clock;
  ExpBackoff b;
  int runs = 0;
  bool fail = true;
  auto action = [&]() -> base::Result<void> {
    ++runs;
    if (fail) return std::unexpected(base::Error("no route"));
    return {};
  };
  auto [first, ran] = b.Run(clock, action);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(first.has_value());
  clock.Advance(99ms);
  EXPECT_FALSE(b.Run(clock, action).second) << "within 100 ms of the first failure";
  // Exactly 100 ms after the failure is enough; only a shorter time is refused.
  clock.Advance(1ms);
  EXPECT_TRUE(b.Run(clock, action).second);
  clock.Advance(199ms);
  EXPECT_FALSE(b.Run(clock, action).second);
  fail = false;
  clock.Advance(1ms);
  auto [ok, ran_again] = b.Run(clock, action);
  EXPECT_TRUE(ran_again);
  EXPECT_TRUE(ok.has_value());
  // Runs at the same instant as the success before it.
  EXPECT_TRUE(b.Run(clock, action).second) << "after a success nothing waits";
  // Runs at 0, 100 and 300 ms, plus the one after the success; skipped calls add nothing.
  EXPECT_EQ(runs, 4);
}

}  // namespace
}  // namespace p2p::internal::backoff
