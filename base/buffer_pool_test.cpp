#include "base/buffer_pool.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(BufferPoolTest, SizeClassesAndReuse) {
  BufferPool pool({{20480, 4}, {1452, 4}});
  struct Case {
    size_t size;
    size_t cap;
  };
  const Case cases[] = {{0, 1452}, {1452, 1452}, {1453, 20480}, {20480, 20480}, {20481, 20481}};
  for (const Case& c : cases) {
    Buffer b = pool.Get(c.size);
    EXPECT_EQ(b.Len(), c.size);
    EXPECT_EQ(b.Cap(), c.cap) << "size " << c.size;
    EXPECT_EQ(b.Spare().size(), c.cap - c.size);
  }
  // The oversized buffer was freed, the four others wait.
  EXPECT_EQ(pool.IdleCount(), 2u);

  Buffer first = pool.Get(10);
  const uint8_t* bytes = first.Data().data();
  ASSERT_TRUE(first.Release().has_value());
  Buffer again = pool.Get(0);
  EXPECT_EQ(again.Data().data(), bytes);  // the same memory came back
  EXPECT_EQ(again.Len(), 0u);             // with the length of the new request
  EXPECT_EQ(again.RefCount(), 1u);
}

TEST(BufferPoolTest, IdleBuffersAreBounded) {
  BufferPool pool({{64, 2}});
  std::vector<Buffer> held;
  for (int i = 0; i < 5; ++i) held.push_back(pool.Get(64));
  held.clear();
  EXPECT_EQ(pool.IdleCount(), 2u);
}

TEST(BufferPoolTest, SplitBuffersReturnOnlyAfterTheLastHolder) {
  BufferPool pool({{1452, 8}});
  Buffer datagram = pool.Get(3);
  std::memcpy(datagram.Data().data(), "abc", 3);
  Buffer second = datagram.Split();
  Buffer third = second.Split();
  EXPECT_EQ(datagram.RefCount(), 3u);
  EXPECT_EQ(third.Data().data(), datagram.Data().data());

  ASSERT_TRUE(datagram.Release().has_value());
  EXPECT_FALSE(datagram);
  EXPECT_EQ(pool.IdleCount(), 0u);
  EXPECT_EQ(second.RefCount(), 2u);
  EXPECT_EQ(std::memcmp(second.Data().data(), "abc", 3), 0);

  // A second release of the same handle is a reported bug, not a second return to the pool
  // (which would hand the bytes to two owners at once).
  auto twice = datagram.Release();
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().Message(), "buffer pool: BUG: buffer released twice");
  EXPECT_EQ(second.RefCount(), 2u);

  ASSERT_TRUE(second.Release().has_value());
  EXPECT_EQ(pool.IdleCount(), 0u);
  third = Buffer();  // dropping a handle releases it too
  EXPECT_EQ(pool.IdleCount(), 1u);
}

TEST(BufferPoolTest, LengthStaysWithinCapacity) {
  BufferPool pool({{100, 1}});
  Buffer b = pool.Get(10);
  Buffer view = b.Split();
  ASSERT_TRUE(b.SetLen(100).has_value());
  EXPECT_EQ(view.Len(), 100u);  // the holders share one length
  auto too_long = b.SetLen(101);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().Message(), "buffer length 101 exceeds its capacity of 100");
  EXPECT_EQ(b.Len(), 100u);
}

TEST(BufferPoolTest, BuffersMayOutliveTheirPool) {
  Buffer survivor;
  {
    BufferPool pool({{32, 4}});
    survivor = pool.Get(32);
  }
  EXPECT_EQ(survivor.Cap(), 32u);
  ASSERT_TRUE(survivor.Release().has_value());  // freed, not returned to a pool that is gone
}

// Producers split each buffer among consumers on other threads; the last holder, on whichever
// thread, returns it. A buffer handed out twice at once, or returned early, shows as a
// corrupted pattern; a lost return as a leak under the sanitizers.
TEST(BufferPoolTest, ConcurrentSplitAndReleaseAcrossThreads) {
  BufferPool pool({{256, 16}});
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kRounds = 2'000;

  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::pair<uint8_t, Buffer>> queue;
  int producers_left = kProducers;
  std::atomic<int> corrupted{0};

  auto check = [&](uint8_t tag, const Buffer& b) {
    const auto data = b.Data();
    if (data.size() != 256 ||
        std::any_of(data.begin(), data.end(), [&](uint8_t x) { return x != tag; })) {
      ++corrupted;
    }
  };

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kRounds; ++i) {
        const auto tag = static_cast<uint8_t>(p * 64 + i % 64);
        Buffer b = pool.Get(256);
        std::memset(b.Data().data(), tag, 256);
        {
          std::lock_guard lock(mu);
          queue.emplace_back(tag, b.Split());
          queue.emplace_back(tag, b.Split());
        }
        ready.notify_all();
        check(tag, b);
      }
      std::lock_guard lock(mu);
      --producers_left;
      ready.notify_all();
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      for (;;) {
        std::unique_lock lock(mu);
        ready.wait(lock, [&] { return !queue.empty() || producers_left == 0; });
        if (queue.empty()) return;
        auto [tag, b] = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        check(tag, b);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(corrupted.load(), 0);
  EXPECT_LE(pool.IdleCount(), 16u);
  EXPECT_GT(pool.IdleCount(), 0u);
}

TEST(BufferPoolTest, SharedPoolHasThePacketClasses) {
  EXPECT_EQ(SharedBufferPool().Get(0).Cap(), 1452u);
  EXPECT_EQ(SharedBufferPool().Get(1453).Cap(), 20480u);
  EXPECT_EQ(SharedBufferPool().Get(20481).Cap(), 65536u);
}

}  // namespace
}  // namespace base
