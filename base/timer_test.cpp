/*
 * Drives Timer and Ticker mostly on a clock the test moves by hand, so that firing times can be
 * compared exactly and without sleeping. Advance() runs the functions that are due, these push the
 * time into a one-slot channel, and the test pops it from there. LateClock covers the race in
 * which a cancel comes too late, and one test uses the real clock. The last tests check
 * ManualClock itself, on which the others rest.
 */
#include "base/timer.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/select.h"
#include "base/task.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Real time, not the manual clock's: it bounds waits on other threads, so that a lost wake-up
// fails the test instead of hanging it.
constexpr Duration kWatchdog = 10s;

class TimerTest : public testing::Test {
 protected:
  // Everything the timer has delivered so far.
  std::vector<Time> Firings() {
    // Popping consumes, so a second call returns only newer firings. It does not call SetRead(),
    // so for Reset() the firing still counts as unread.
    std::vector<Time> out;
    while (auto t = timer_.Channel().TryPop()) out.push_back(*t);
    return out;
  }

  // Declared before the timer, hence destroyed after it: ~Timer() still cancels on this clock.
  ManualClock clock_;
  const Time t0_ = clock_.Now();
  Timer timer_{clock_};
};

TEST_F(TimerTest, FiresOnceAtItsDeadlineAndNeverBeforeTheFirstReset) {
  clock_.Advance(1h);
  EXPECT_TRUE(Firings().empty());
  EXPECT_EQ(timer_.Deadline(), std::nullopt);

  Time deadline = clock_.Now() + 1s;
  timer_.Reset(deadline);
  EXPECT_EQ(timer_.Deadline(), deadline);
  clock_.Advance(1s - 1ns);
  EXPECT_TRUE(Firings().empty());
  clock_.Advance(1ns);
  EXPECT_EQ(Firings(), std::vector<Time>{deadline});
  clock_.Advance(1h);
  EXPECT_TRUE(Firings().empty()) << "one-shot";
}

TEST_F(TimerTest, ResetToTheSameUnreadDeadlineChangesNothing) {
  Time deadline = t0_ + 1s;
  timer_.Reset(deadline);
  timer_.Reset(deadline);
  EXPECT_EQ(clock_.PendingTimers(), 1u) << "armed once";
  clock_.Advance(2s);
  timer_.Reset(deadline);  // fired, not read: the pending firing stays, nothing re-arms
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  // The value is the deadline, t0 + 1s, although the clock has moved on to t0 + 2s: the function
  // ran at its own time within Advance().
  EXPECT_EQ(Firings(), std::vector<Time>{deadline});
}

TEST_F(TimerTest, ResetAfterSetReadRearmsEvenForTheSameDeadline) {
  Time deadline = t0_ + 1s;
  timer_.Reset(deadline);
  clock_.Advance(1s);
  ASSERT_EQ(Firings().size(), 1u);
  timer_.SetRead();
  timer_.Reset(deadline);  // in the past now: fires at once
  EXPECT_EQ(Firings(), std::vector<Time>{clock_.Now()});
}

TEST_F(TimerTest, ResetToAnotherDeadlineDiscardsAnUnreadFiring) {
  timer_.Reset(t0_ + 1s);
  clock_.Advance(1s);
  timer_.Reset(t0_ + 5s);
  EXPECT_TRUE(Firings().empty()) << "the stale firing is gone";
  clock_.Advance(4s);
  EXPECT_EQ(Firings(), std::vector<Time>{t0_ + 5s});
}

TEST_F(TimerTest, NoDeadlineAndStopNeverFire) {
  timer_.Reset(t0_ + 1s);
  timer_.Reset(std::nullopt);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(1h);
  EXPECT_TRUE(Firings().empty());

  timer_.Reset(clock_.Now() + 1s);
  timer_.Stop();
  clock_.Advance(1h);
  EXPECT_TRUE(Firings().empty());
}

TEST_F(TimerTest, ResetAfterStopRearmsForTheSameDeadline) {
  const Time deadline = t0_ + 1s;
  timer_.Reset(deadline);
  timer_.Stop();
  EXPECT_EQ(timer_.Deadline(), std::nullopt);
  // Stop() cleared the stored deadline; had it been kept, this Reset() would see an equal one and
  // return without arming.
  timer_.Reset(deadline);
  clock_.Advance(1s);
  EXPECT_EQ(Firings(), std::vector<Time>{deadline});
}

TEST_F(TimerTest, RunLoopWaitsOnTheTimer) {
  std::vector<Time> seen;
  {
    Task loop([&](const Context& ctx) {
      Time deadline = clock_.Now() + 10ms;
      for (int i = 0; i < 3; ++i) {
        timer_.Reset(deadline);
        Select(ctx)
            .OnTimer(timer_,
                     [&](Time t) {
                       timer_.SetRead();
                       seen.push_back(t);
                     })
            .Wait();
        deadline += 10ms;
      }
    });
    for (int i = 0; i < 3; ++i) {
      // Moving the clock before the loop has armed would break the expected times: the first
      // deadline is computed from clock_.Now() on the loop's thread. After each firing nothing is
      // pending until the next pass arms again.
      ASSERT_TRUE(clock_.AwaitTimers(1, kWatchdog));
      clock_.Advance(10ms);
    }
    ASSERT_TRUE(loop.WaitFor(kWatchdog));
  }
  // The loop's thread writes `seen`; it is read here only after WaitFor() succeeded.
  EXPECT_EQ(seen, (std::vector<Time>{t0_ + 10ms, t0_ + 20ms, t0_ + 30ms}));
}

// A clock whose functions are always "already running" when cancelled, as happens on the real
// clock when the owner re-arms just as the clock thread fires: the test runs them late by hand.
class LateClock final : public Clock {
 public:
  Time Now() const override { return now_; }
  WallTime WallNow() const override { return WallTime(now_.time_since_epoch()); }
  TimerId Schedule(Time, std::function<void()> fn) override {
    fns_.push_back(std::move(fn));
    // Ids are positions counted from 1, and functions are never removed, so an id stays valid for
    // RunLate().
    return fns_.size();
  }
  // With false the timer learns that the function may still run, which leaves only the arming
  // number to tell old firings from current ones.
  bool Cancel(TimerId) override { return false; }
  void RunLate(size_t id) { fns_.at(id - 1)(); }

 private:
  Time now_ = Time(hours(1));
  std::vector<std::function<void()>> fns_;
};

TEST(LateClockTimerTest, FiringsOfOldArmingsNeverArrive) {
  LateClock clock;
  Timer timer(clock);
  // Each Reset() and Stop() raises the arming number. Functions 1 and 2 capture 1 and 2; the
  // Stop() below makes it 3, and the last Reset() makes it 4, which function 3 captures. Run late,
  // function 1 meets 2 and function 2 meets 3, so both push nothing; function 3 meets its own 4
  // and fires.
  timer.Reset(clock.Now() + 1s);  // function 1
  timer.Reset(clock.Now() + 2s);  // function 2; function 1 could not be cancelled
  clock.RunLate(1);
  EXPECT_EQ(timer.Channel().TryPop(), std::nullopt) << "a firing of the replaced arming";
  timer.Stop();
  clock.RunLate(2);
  EXPECT_EQ(timer.Channel().TryPop(), std::nullopt) << "a firing after Stop";

  timer.Reset(clock.Now() + 3s);  // function 3
  clock.RunLate(3);
  EXPECT_EQ(timer.Channel().TryPop(), clock.Now()) << "the current arming fires";
}

TEST(RealClockTimerTest, FiresOnTheRealClock) {
  Timer timer;
  timer.Reset(RealClock().Now() + 1ms);
  bool fired = false;
  ASSERT_TRUE(Select()
                  .OnTimer(timer, [&](Time) { fired = true; })
                  .OnDeadline(RealClock().Now() + kWatchdog, [] {})
                  .Wait());
  // The watchdog case would complete the select too, but leaves this false.
  EXPECT_TRUE(fired);
}

TEST(TickerTest, TicksEveryPeriodDropsUnreadTicksAndStops) {
  ManualClock clock;
  const Time t0 = clock.Now();
  Ticker ticker(clock, 10s);
  clock.Advance(10s);
  EXPECT_EQ(ticker.Channel().TryPop(), t0 + 10s);
  clock.Advance(30s);
  // Advancing from t0 + 10s to t0 + 40s ticks at 20s, 30s and 40s; the first fills the slot and
  // the other two find it full.
  EXPECT_EQ(ticker.Channel().TryPop(), t0 + 20s) << "one slot: later ticks were dropped";
  EXPECT_EQ(ticker.Channel().TryPop(), std::nullopt);
  clock.Advance(10s);
  // Dropped ticks do not shift the schedule: the next one is still a multiple of 10s after t0.
  EXPECT_EQ(ticker.Channel().TryPop(), t0 + 50s);
  ticker.Stop();
  clock.Advance(1h);
  EXPECT_EQ(ticker.Channel().TryPop(), std::nullopt);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(ManualClockTest, RunsDueFunctionsInDeadlineOrderAtTheirDeadline) {
  ManualClock clock;
  const Time t0 = clock.Now();
  std::vector<std::pair<std::string, Duration>> ran;
  auto record = [&](std::string name) {
    // `name` is copied because it is a parameter of `record` and gone by the time the clock runs
    // the function.
    return [&, name] { ran.emplace_back(name, clock.Now() - t0); };
  };
  clock.Schedule(t0 + 3s, record("c"));
  clock.Schedule(t0 + 1s, [&] {
    record("a")();
    // Scheduled from inside a running clock function, and due within the same Advance(): it has to
    // run before "b" at 2s.
    clock.Schedule(t0 + 1500ms, record("nested"));
  });
  clock.Schedule(t0 + 2s, record("b"));
  Clock::TimerId cancelled = clock.Schedule(t0 + 2s, record("cancelled"));
  Clock::TimerId later = clock.Schedule(t0 + 10s, record("later"));
  EXPECT_TRUE(clock.Cancel(cancelled));
  // The first call already removed it, so there is nothing left to cancel.
  EXPECT_FALSE(clock.Cancel(cancelled));

  clock.Advance(5s);
  std::vector<std::pair<std::string, Duration>> want = {
      {"a", 1s}, {"nested", 1500ms}, {"b", 2s}, {"c", 3s}};
  EXPECT_EQ(ran, want);
  EXPECT_EQ(clock.Now(), t0 + 5s);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  EXPECT_TRUE(clock.Cancel(later));
}

TEST(ManualClockTest, AwaitTimersSeesTimersArmedByAnotherThread) {
  ManualClock clock;
  // With no timer scheduled the wait runs out and reports false.
  EXPECT_FALSE(clock.AwaitTimers(1, 1ms));
  Task arming([&](const Context&) { clock.Schedule(clock.Now() + 1s, [] {}); });
  EXPECT_TRUE(clock.AwaitTimers(1, kWatchdog));
}

}  // namespace
}  // namespace base
