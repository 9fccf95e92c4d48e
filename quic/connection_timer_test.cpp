#include "quic/connection_timer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/task.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using base::WakeTime;

class ConnectionTimerTest : public ::testing::Test {
 protected:
  // Takes a firing the way the run loop does: once due, then SetRead.
  bool TakeFiring() {
    if (!timer_.Due()) return false;
    timer_.SetRead();
    return true;
  }

  base::ManualClock clock_;
  const base::Time t0_ = clock_.Now();
  const base::Time deadline_ = t0_ + 10s;
  connectionTimer timer_{clock_};
};

TEST_F(ConnectionTimerTest, ArmsForTheEarliestWakeUp) {
  struct Case {
    const char* name;
    std::optional<base::Time> ack, loss;
    WakeTime pacing;
    WakeTime want;
  };
  const Case cases[] = {
      {"deadline alone", {}, {}, WakeTime::None(), WakeTime::At(deadline_)},
      {"ACK alarm first", t0_ + 1s, t0_ + 2s, WakeTime::None(), WakeTime::At(t0_ + 1s)},
      {"loss time first", t0_ + 3s, t0_ + 2s, WakeTime::None(), WakeTime::At(t0_ + 2s)},
      {"alarms after the deadline", t0_ + 11s, t0_ + 12s, WakeTime::None(),
       WakeTime::At(deadline_)},
      {"pacing first", t0_ + 1s, {}, WakeTime::At(t0_ + 500ms), WakeTime::At(t0_ + 500ms)},
      {"pacing after the deadline", {}, {}, WakeTime::At(t0_ + 20s), WakeTime::At(deadline_)},
      {"send now", t0_ + 1s, {}, WakeTime::Immediately(), WakeTime::Immediately()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connectionTimer timer(clock_);
    timer.SetTimer(deadline_, c.ack, c.loss, c.pacing);
    EXPECT_EQ(timer.Deadline(), c.want);
  }
}

TEST_F(ConnectionTimerTest, FiredAlarmDoesNotRearmForTheSameInstant) {
  const base::Time ack_alarm = t0_ + 1s;
  timer_.SetTimer(deadline_, ack_alarm, std::nullopt, WakeTime::None());
  clock_.Advance(1s);
  ASSERT_TRUE(TakeFiring());

  // The alarm is still reported until the loop handled it: the timer moves on to the deadline
  // instead of firing again at once.
  timer_.SetTimer(deadline_, ack_alarm, ack_alarm, WakeTime::None());
  EXPECT_EQ(timer_.Deadline(), WakeTime::At(deadline_));
  EXPECT_FALSE(TakeFiring());

  // Pacing is not held back by the last firing.
  timer_.SetTimer(deadline_, ack_alarm, std::nullopt, WakeTime::At(ack_alarm));
  EXPECT_TRUE(TakeFiring());

  // A later alarm counts again.
  timer_.SetTimer(deadline_, t0_ + 2s, std::nullopt, WakeTime::None());
  EXPECT_EQ(timer_.Deadline(), WakeTime::At(t0_ + 2s));
  clock_.Advance(999ms);
  EXPECT_FALSE(TakeFiring());
  clock_.Advance(1ms);
  EXPECT_TRUE(TakeFiring());
}

TEST_F(ConnectionTimerTest, SendNowFiresOnceAndIsNotRemembered) {
  clock_.Advance(1s);
  timer_.SetTimer(deadline_, t0_ + 1s, std::nullopt, WakeTime::None());
  ASSERT_TRUE(TakeFiring());  // last = t0 + 1s

  clock_.Advance(4s);
  timer_.SetTimer(deadline_, std::nullopt, std::nullopt, WakeTime::Immediately());
  timer_.SetTimer(deadline_, std::nullopt, std::nullopt, WakeTime::Immediately());
  ASSERT_TRUE(TakeFiring());
  EXPECT_FALSE(TakeFiring()) << "re-arming an unread send-now fired twice";
  timer_.SetTimer(deadline_, std::nullopt, std::nullopt, WakeTime::Immediately());
  EXPECT_TRUE(TakeFiring()) << "a read send-now must fire again";

  // Had the send-now firing been remembered as `last` (t0 + 5s), this alarm would be skipped.
  timer_.SetTimer(deadline_, t0_ + 2s, std::nullopt, WakeTime::None());
  EXPECT_EQ(timer_.Deadline(), WakeTime::At(t0_ + 2s));
  EXPECT_TRUE(TakeFiring());
}

TEST_F(ConnectionTimerTest, StopDisarms) {
  EXPECT_EQ(timer_.Deadline(), WakeTime::None());
  timer_.SetTimer(deadline_, std::nullopt, std::nullopt, WakeTime::None());
  timer_.Stop();
  EXPECT_EQ(timer_.Deadline(), WakeTime::None());
  clock_.Advance(1h);
  EXPECT_FALSE(TakeFiring());
}

TEST_F(ConnectionTimerTest, WaitEndsAtTheArmedInstantOrOnAWakeUp) {
  base::Signal wake;
  std::atomic<int> result = -1;
  timer_.SetTimer(deadline_, t0_ + 1s, std::nullopt, WakeTime::None());
  {
    base::Task loop([&](const base::Context&) { result = timer_.Wait(wake) ? 1 : 0; });
    ASSERT_TRUE(clock_.AwaitTimers(1, 10s));
    clock_.Advance(999ms);
    EXPECT_FALSE(loop.WaitFor(5ms));
    clock_.Advance(1ms);
    ASSERT_TRUE(loop.WaitFor(10s));
  }
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(clock_.PendingTimers(), 0u) << "the wait left no clock function behind";

  // Read, and the ACK alarm reported unchanged: the wait is for the deadline, or a wake-up.
  timer_.SetRead();
  timer_.SetTimer(deadline_, t0_ + 1s, std::nullopt, WakeTime::None());
  {
    base::Task loop([&](const base::Context&) { result = timer_.Wait(wake) ? 1 : 0; });
    ASSERT_TRUE(clock_.AwaitTimers(1, 10s));
    wake.Raise();
    ASSERT_TRUE(loop.WaitFor(10s));
  }
  EXPECT_EQ(result.load(), 0);

  // Due already: no wait at all, and a pending wake-up stays for the next one.
  wake.Raise();
  clock_.Advance(9s);
  EXPECT_TRUE(timer_.Wait(wake));
  EXPECT_TRUE(wake.TryTake());
}

}  // namespace
}  // namespace quic
