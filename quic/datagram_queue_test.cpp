#include "quic/datagram_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace quic {
namespace {

using namespace std::chrono_literals;

// How long a blocked call is given to show it does not return; never a synchronisation.
constexpr auto kStillBlocked = 20ms;
constexpr auto kWatchdog = 10s;

std::unique_ptr<wire::DatagramFrame> Frame(uint32_t n) {
  auto f = std::make_unique<wire::DatagramFrame>();
  f->DataLenPresent = true;
  base::AppendUint32(f->Data, n);
  return f;
}

uint32_t Number(const wire::DatagramFrame& f) { return base::LoadUint32(f.Data); }

wire::DatagramFrame Received(size_t len) {
  wire::DatagramFrame f;
  f.Data.assign(len, 0xab);
  return f;
}

class DatagramQueueTest : public testing::Test {
 protected:
  void FillSendQueue() {
    for (uint32_t i = 0; i < datagramQueue::kMaxSendQueueLen; ++i) {
      ASSERT_TRUE(queue_.Add(Frame(i)).has_value());
    }
  }

  std::atomic<int> has_data_calls_{0};
  datagramQueue queue_{[this] {
                         // Peek takes the send lock: this deadlocks if Add still held it.
                         (void)queue_.Peek();
                         ++has_data_calls_;
                       },
                       utils::Logger(utils::LogLevel::kDebug)};
};

TEST_F(DatagramQueueTest, AddWaitsAtTheLimitUntilAPop) {
  EXPECT_EQ(queue_.Peek(), nullptr);
  FillSendQueue();
  EXPECT_EQ(has_data_calls_, 16384);

  auto waiting = std::async(std::launch::async, [&] { return queue_.Add(Frame(16384)); });
  EXPECT_EQ(waiting.wait_for(kStillBlocked), std::future_status::timeout);
  EXPECT_EQ(has_data_calls_, 16384);

  ASSERT_NE(queue_.Peek(), nullptr);
  EXPECT_EQ(Number(*queue_.Peek()), 0u);
  EXPECT_EQ(Number(*queue_.Pop()), 0u);
  ASSERT_EQ(waiting.wait_for(kWatchdog), std::future_status::ready);
  EXPECT_TRUE(waiting.get().has_value());
  EXPECT_EQ(has_data_calls_, 16385);

  for (uint32_t want = 1; want <= 16384; ++want) {
    ASSERT_EQ(Number(*queue_.Pop()), want);
  }
  EXPECT_EQ(queue_.Peek(), nullptr);
}

TEST_F(DatagramQueueTest, CloseWakesWaitersWithItsError) {
  FillSendQueue();
  auto adding = std::async(std::launch::async, [&] { return queue_.Add(Frame(99999)); });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto receiving = std::async(std::launch::async, [&] { return queue_.Receive(ctx); });
  EXPECT_EQ(adding.wait_for(kStillBlocked), std::future_status::timeout);
  EXPECT_EQ(receiving.wait_for(0s), std::future_status::timeout);

  const base::Error closed("connection closed");
  queue_.CloseWithError(closed);
  ASSERT_EQ(adding.wait_for(kWatchdog), std::future_status::ready);
  ASSERT_EQ(receiving.wait_for(kWatchdog), std::future_status::ready);
  auto add_result = adding.get();
  ASSERT_FALSE(add_result.has_value());
  EXPECT_TRUE(add_result.error().Is(closed));
  auto rcv_result = receiving.get();
  ASSERT_FALSE(rcv_result.has_value());
  EXPECT_TRUE(rcv_result.error().Is(closed));

  // The waiting frame was not queued; once one slot is free, Add still refuses.
  (void)queue_.Pop();
  const int calls = has_data_calls_;
  auto late = queue_.Add(Frame(7));
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(closed));
  EXPECT_EQ(has_data_calls_, calls);
  for (uint32_t want = 1; want < 16384; ++want) ASSERT_EQ(Number(*queue_.Pop()), want);
  EXPECT_EQ(queue_.Peek(), nullptr);
}

TEST_F(DatagramQueueTest, ReceiveDropsTheNewestBeyondTheLimit) {
  for (size_t i = 0; i < datagramQueue::kMaxReceiveQueueLen; ++i) {
    queue_.HandleDatagramFrame(Received(1));
  }
  testing::internal::CaptureStderr();
  queue_.HandleDatagramFrame(Received(5));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Discarding received DATAGRAM frame (5 bytes payload)"), std::string::npos)
      << log;

  auto first = queue_.Receive(base::Background());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 1u);
  queue_.HandleDatagramFrame(Received(3));  // room again

  queue_.CloseWithError(base::Error("gone"));
  size_t count = 0;
  base::Bytes last;
  while (auto payload = queue_.Receive(base::Background())) {
    last = *payload;
    ++count;
  }
  EXPECT_EQ(count, datagramQueue::kMaxReceiveQueueLen);
  EXPECT_EQ(last, base::Bytes(3, 0xab));
}

// A reader that never reads: full-size payloads stop at the byte bound long before the frame
// count, and every one turned away is counted.
TEST_F(DatagramQueueTest, UnreadPayloadsAreBoundedInBytes) {
  constexpr size_t kPayload = 1200;
  constexpr size_t kSent = 20000;
  for (size_t i = 0; i < kSent; ++i) queue_.HandleDatagramFrame(Received(kPayload));
  queue_.CloseWithError(base::Error("gone"));
  size_t held = 0;
  size_t count = 0;
  while (auto payload = queue_.Receive(base::Background())) {
    held += payload->capacity();
    ++count;
  }
  EXPECT_LE(held, datagramQueue::kDefaultMaxReceiveBytes);
  EXPECT_GT(held + kPayload, datagramQueue::kDefaultMaxReceiveBytes);  // filled to the brim
  EXPECT_EQ(queue_.ReceiveDrops(), kSent - count);
}

TEST(DatagramQueueBoundTest, ByteBoundIsASettingAndFreesWithReads) {
  datagramQueue queue([] {}, utils::Logger(), /*max_receive_bytes=*/1000);
  queue.HandleDatagramFrame(Received(600));
  queue.HandleDatagramFrame(Received(500));  // 1100 > 1000: dropped
  queue.HandleDatagramFrame(Received(400));  // exactly 1000
  EXPECT_EQ(queue.ReceiveDrops(), 1u);
  auto first = queue.Receive(base::Background());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 600u);
  queue.HandleDatagramFrame(Received(500));  // room again
  EXPECT_EQ(queue.ReceiveDrops(), 1u);
  // A payload above the whole bound can never be held.
  queue.HandleDatagramFrame(Received(1001));
  EXPECT_EQ(queue.ReceiveDrops(), 2u);
}

TEST_F(DatagramQueueTest, ReceiveHandsOutThePayloadsOldestFirstThenTheCloseError) {
  wire::DatagramFrame a = Received(4);
  const uint8_t* parsed_bytes = a.Data.data();
  queue_.HandleDatagramFrame(std::move(a));
  queue_.HandleDatagramFrame(Received(2));

  auto [done, cancel] = base::WithCancel(base::Background());
  cancel();
  auto payload = queue_.Receive(done);  // a payload wins over a finished context
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(*payload, base::Bytes(4, 0xab));
  EXPECT_EQ(payload->data(), parsed_bytes) << "the payload was copied, not moved";

  const base::Error closed("closed");
  queue_.CloseWithError(closed);
  payload = queue_.Receive(base::Background());
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->size(), 2u);
  payload = queue_.Receive(base::Background());
  ASSERT_FALSE(payload.has_value());
  EXPECT_TRUE(payload.error().Is(closed));
}

TEST_F(DatagramQueueTest, ReceiveWithAFinishedContextDoesNotBlock) {
  auto [done, cancel] = base::WithCancel(base::Background());
  cancel();
  auto payload = queue_.Receive(done);
  ASSERT_FALSE(payload.has_value());
  EXPECT_TRUE(payload.error().Is(base::kCanceled));
}

// Many senders against a popping run loop, many receivers against a delivering one: every frame
// is popped exactly once, every payload read exactly once, and no waiter sleeps through the end.
TEST(DatagramQueueStressTest, NoLostFramesOrWakeUps) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 6000;  // more than the queue holds, so senders wait
  constexpr int kReceivers = 3;
  constexpr int kDelivered = 20000;
  datagramQueue queue([] {}, utils::Logger());

  std::vector<std::thread> threads;
  std::atomic<int> add_failures{0};
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        if (!queue.Add(Frame(static_cast<uint32_t>(s * kPerSender + i)))) ++add_failures;
      }
    });
  }
  std::atomic<int> received{0};
  for (int r = 0; r < kReceivers; ++r) {
    threads.emplace_back([&] {
      while (queue.Receive(base::Background())) ++received;
    });
  }
  // The run loop: pops everything that is sent, delivers received payloads.
  std::vector<bool> seen(kSenders * kPerSender, false);
  int popped = 0;
  int delivered = 0;
  const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
  while ((popped < kSenders * kPerSender || delivered < kDelivered) &&
         std::chrono::steady_clock::now() < deadline) {
    if (delivered < kDelivered) {
      queue.HandleDatagramFrame(Received(8));
      ++delivered;
    }
    if (queue.Peek() != nullptr) {
      const uint32_t n = Number(*queue.Pop());
      ASSERT_FALSE(seen[n]);
      seen[n] = true;
      ++popped;
    } else {
      std::this_thread::yield();
    }
  }
  EXPECT_EQ(popped, kSenders * kPerSender);
  // Every payload is read before the close: no receiver sleeps while one is queued.
  while (received < kDelivered && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(received, kDelivered);
  queue.CloseWithError(base::Error("closed"));
  for (auto& t : threads) t.join();
  EXPECT_EQ(add_failures, 0);
}

}  // namespace
}  // namespace quic
