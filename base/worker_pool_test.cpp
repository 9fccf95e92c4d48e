#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/event.h"
#include "base/testing/eventually.h"

namespace base {
namespace {

TEST(WorkerPoolTest, JobsRunOnTheFixedWorkers) {
  WorkerPool pool({.workers = 3, .queue_capacity = 256, .name = "pool-test"});
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> done{0};
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      done.fetch_add(1);
    }));
  }
  ASSERT_TRUE(testing::Eventually([&] { return done.load() == 200; }));
  std::lock_guard lock(mu);
  EXPECT_LE(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// One worker held by a job: the jobs queued behind it at close never run, the running one is
// waited for, and nothing is taken after close.
TEST(WorkerPoolTest, CloseDropsQueuedJobsAndJoinsWorkers) {
  Event started;
  Event release;
  WorkerPool pool({.workers = 1, .queue_capacity = 100000});
  std::atomic<bool> first_done{false};
  std::atomic<int> queued_ran{0};
  ASSERT_TRUE(pool.Submit([&] {
    started.Fire();
    (void)release.Wait(Background());
    first_done.store(true);
  }));
  ASSERT_TRUE(started.Wait(Background()).has_value());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Submit([&] { queued_ran.fetch_add(1); }));
  Task closer([&](const Context&) { pool.Close(); });
  // Every probe is queued until the pool is closed, and must never run either.
  ASSERT_TRUE(testing::Eventually([&] { return !pool.Submit([&] { queued_ran.fetch_add(1); }); }));
  release.Fire();
  closer.Join();
  EXPECT_TRUE(first_done.load());
  EXPECT_EQ(queued_ran.load(), 0);
}

TEST(WorkerPoolTest, FullQueueRefusesTheJob) {
  Event started;
  Event release;  // outlives the pool, whose close waits for the job
  WorkerPool pool({.workers = 1, .queue_capacity = 1});
  ASSERT_TRUE(pool.Submit([&] {
    started.Fire();
    (void)release.Wait(Background());
  }));
  ASSERT_TRUE(started.Wait(Background()).has_value());
  EXPECT_TRUE(pool.Submit([] {}));
  EXPECT_FALSE(pool.Submit([] {}));
  release.Fire();
}

}  // namespace
}  // namespace base
