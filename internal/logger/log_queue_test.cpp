/*
 * Checks the queue when it is full, when room appears during a wait and after it is closed. The
 * first two tests push from a separate task and use a manual clock, so time passes only when the
 * test advances it.
 */
#include "internal/logger/log_queue.h"

#include <atomic>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/task.h"

namespace zerla::logger {
namespace {

LogEntery Numbered(int n) {
  LogEntery entry;
  entry.Message = std::to_string(n);
  return entry;
}

TEST(LogQueueTest, FullQueueWaitsUpToTheBoundThenDropsAndCounts) {
  base::ManualClock clock;
  LogQueue queue(2, std::chrono::milliseconds(250), clock);
  ASSERT_TRUE(queue.Push(Numbered(0)));
  ASSERT_TRUE(queue.Push(Numbered(1)));
  std::atomic<bool> pushed = true;
  {
    base::Task task([&](const base::Context&) { pushed = queue.Push(Numbered(2)); });
    // Advancing before the push has armed its timer would leave the deadline counted from the
    // later time, and the push would not expire at the 250 ms mark below.
    ASSERT_TRUE(clock.AwaitTimers(1, std::chrono::seconds(5))) << "the push armed no bound";
    clock.Advance(std::chrono::milliseconds(249));
    EXPECT_FALSE(task.IsFinished());
    clock.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(task.WaitFor(std::chrono::seconds(5))) << "the push outlived its bound";
  }
  EXPECT_FALSE(pushed);
  EXPECT_EQ(queue.Dropped(), 1u);
  EXPECT_EQ(queue.Pop(base::Background())->Message, "0");
  EXPECT_EQ(queue.Pop(base::Background())->Message, "1");
  EXPECT_EQ(queue.Size(), 0u);
}

TEST(LogQueueTest, WaitingPushGoesThroughOnceTheShipperTakesOne) {
  base::ManualClock clock;  // never advanced: the push can only end by getting room
  LogQueue queue(1, std::chrono::milliseconds(250), clock);
  ASSERT_TRUE(queue.Push(Numbered(0)));
  std::atomic<bool> pushed = false;
  {
    base::Task task([&](const base::Context&) { pushed = queue.Push(Numbered(1)); });
    // An armed timer shows that the push found the queue full and went on to the timed wait, so
    // the Pop below is what makes room.
    ASSERT_TRUE(clock.AwaitTimers(1, std::chrono::seconds(5)));
    EXPECT_EQ(queue.Pop(base::Background())->Message, "0");
    ASSERT_TRUE(task.WaitFor(std::chrono::seconds(5)));
  }
  EXPECT_TRUE(pushed);
  EXPECT_EQ(queue.Pop(base::Background())->Message, "1");
  EXPECT_EQ(queue.Dropped(), 0u);
}

TEST(LogQueueTest, ClosedQueueDropsNewEntriesAndDrainsOld) {
  LogQueue queue(4, std::chrono::milliseconds(250));
  ASSERT_TRUE(queue.Push(Numbered(0)));
  queue.Close();
  EXPECT_FALSE(queue.Push(Numbered(1)));
  // A push refused by a closed queue counts as dropped, just like one that timed out.
  EXPECT_EQ(queue.Dropped(), 1u);
  EXPECT_EQ(queue.Pop(base::Background())->Message, "0");
  auto end = queue.Pop(base::Background());
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(base::kChanClosed));
}

}  // namespace
}  // namespace zerla::logger
