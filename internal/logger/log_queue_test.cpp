#include "internal/logger/log_queue.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace zerla::logger {
namespace {

LogEntery Numbered(int n) {
  LogEntery entry;
  entry.Message = std::to_string(n);
  return entry;
}

TEST(LogQueueTest, WaitingPushGoesThroughOnceTheShipperTakesOne) {
  LogQueue queue(2, std::chrono::seconds(30));
  ASSERT_TRUE(queue.Push(Numbered(0)));
  ASSERT_TRUE(queue.Push(Numbered(1)));
  auto pushed = std::async(std::launch::async, [&] { return queue.Push(Numbered(2)); });
  EXPECT_EQ(queue.Pop()->Message, "0");
  ASSERT_EQ(pushed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(pushed.get());
  EXPECT_EQ(queue.Pop()->Message, "1");
  EXPECT_EQ(queue.Pop()->Message, "2");
  EXPECT_EQ(queue.Dropped(), 0u);
}

TEST(LogQueueTest, CloseWakesBothSides) {
  LogQueue queue(1, std::chrono::seconds(30));
  ASSERT_TRUE(queue.Push(Numbered(0)));
  auto pushed = std::async(std::launch::async, [&] { return queue.Push(Numbered(1)); });
  LogQueue empty(1, std::chrono::seconds(30));
  auto popped = std::async(std::launch::async, [&] { return empty.Pop(); });
  queue.Close();
  empty.Close();
  ASSERT_EQ(pushed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(popped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(pushed.get());
  EXPECT_FALSE(popped.get().has_value());
  EXPECT_FALSE(queue.Pop().has_value());
}

}  // namespace
}  // namespace zerla::logger
