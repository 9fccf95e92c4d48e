/*
 * Checks how a Chan behaves when it buffers values and when its capacity is 0 and a push has to
 * meet a receiver, through fullness, closing, cancellation and time-outs. Blocking calls run in
 * Tasks that write into locals captured by reference; the test thread cancels, closes or pushes
 * from outside and reads those locals only after WaitFor has succeeded. The last test compares
 * what four competing senders were told with what one receiver got.
 */
#include "base/chan.h"

#include <atomic>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/task.h"

namespace base {
namespace {

using namespace std::chrono_literals;

constexpr Duration kWatchdog = 10s;

TEST(ChanTest, BufferedKeepsOrderRefusesWhenFullAndDrainsAfterClose) {
  Chan<int> chan(2);
  EXPECT_TRUE(chan.TryPush(1));
  EXPECT_TRUE(chan.TryPush(2));
  EXPECT_FALSE(chan.TryPush(3)) << "full";
  EXPECT_EQ(chan.Size(), 2u);

  // Taking 1 frees one of the two slots, so 4 fits and the channel holds 2, 4 when it is closed.
  EXPECT_EQ(chan.TryPop(), 1);
  EXPECT_TRUE(chan.TryPush(4));
  chan.Close();
  chan.Close();
  EXPECT_FALSE(chan.TryPush(5)) << "closed";
  auto pushed = chan.Push(Background(), 6);
  ASSERT_FALSE(pushed.has_value());
  EXPECT_TRUE(pushed.error().Is(kChanClosed));

  auto a = chan.Pop(Background());
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, 2);
  EXPECT_EQ(chan.TryPop(), 4);
  // TryPop gives nullopt for an open but empty channel too, so it is the error of the Pop below
  // that shows the closed state.
  EXPECT_EQ(chan.TryPop(), std::nullopt);
  auto drained = chan.Pop(Background());
  ASSERT_FALSE(drained.has_value());
  EXPECT_TRUE(drained.error().Is(kChanClosed));
}

TEST(ChanTest, MoveOnlyValues) {
  Chan<std::unique_ptr<std::string>> chan(1);
  ASSERT_TRUE(chan.Push(Background(), std::make_unique<std::string>("x")).has_value());
  auto got = chan.Pop(Background());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, "x");
}

TEST(ChanTest, BlockedCallsEndWithTheirContextsCauseOrWithClose) {
  Chan<int> full(1);
  ASSERT_TRUE(full.TryPush(1));
  Chan<int> empty(1);
  auto [ctx, cancel] = WithCancel(Background());
  Result<void> push_result;
  Result<int> pop_result;
  // Starts with a value, so the has_value() check at the end fails unless the task stored an error
  // here.
  Result<int> closed_pop = 0;
  {
    Task pusher([&](const Context&) { push_result = full.Push(ctx, 2); });
    Task popper([&](const Context&) { pop_result = empty.Pop(ctx); });
    // Waits with its own task's context, which cancel() does not reach, so Close() is what has to
    // end this Pop.
    Task closed_popper([&](const Context& task_ctx) { closed_pop = empty.Pop(task_ctx); });
    cancel(Error("stopping"));
    ASSERT_TRUE(pusher.WaitFor(kWatchdog));
    ASSERT_TRUE(popper.WaitFor(kWatchdog));
    // Closing comes after popper has finished: both pops use this channel, and an earlier Close()
    // could end that one with kChanClosed instead of "stopping".
    empty.Close();
    ASSERT_TRUE(closed_popper.WaitFor(kWatchdog));
  }
  ASSERT_FALSE(push_result.has_value());
  EXPECT_EQ(push_result.error().Message(), "stopping");
  ASSERT_FALSE(pop_result.has_value());
  EXPECT_EQ(pop_result.error().Message(), "stopping");
  ASSERT_FALSE(closed_pop.has_value());
  EXPECT_TRUE(closed_pop.error().Is(kChanClosed));
  EXPECT_EQ(full.TryPop(), 1) << "the cancelled push added nothing";
  EXPECT_EQ(full.TryPop(), std::nullopt);
}

TEST(ChanTest, CloseFailsABlockedSender) {
  Chan<int> chan(0);
  Result<void> result;
  {
    Task pusher([&](const Context& ctx) { result = chan.Push(ctx, 7); });
    // Nothing ensures that the push is already blocked here; with capacity 0 and no receiver it
    // has to fail with kChanClosed whichever comes first.
    chan.Close();
    ASSERT_TRUE(pusher.WaitFor(kWatchdog));
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(kChanClosed));
  EXPECT_EQ(chan.TryPop(), std::nullopt) << "a failed rendezvous delivers nothing";
}

// Capacity 1 accepts a value with nobody listening; capacity 0 hands over only to a receiver.
TEST(ChanTest, RendezvousIsNotCapacityOne) {
  Chan<int> one(1);
  EXPECT_TRUE(one.TryPush(1));
  Chan<int> zero(0);
  EXPECT_FALSE(zero.TryPush(1)) << "no receiver waits";

  auto [cancelled, cancel] = WithCancel(Background());
  cancel(Error("gave up"));
  auto pushed = zero.Push(cancelled, 2);
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error().Message(), "gave up");
  EXPECT_EQ(zero.TryPop(), std::nullopt);

  Result<int> received;
  {
    Task receiver([&](const Context& ctx) { received = zero.Pop(ctx); });
    // The push can only succeed once the receiver is parked: it completes the rendezvous.
    auto [watchdog, stop_watchdog] = WithTimeout(Background(), kWatchdog);
    ASSERT_TRUE(zero.Push(watchdog, 3).has_value());
    ASSERT_TRUE(receiver.WaitFor(kWatchdog));
  }
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received, 3);
}

// Senders give up at random moments while a receiver takes values: every push that reported
// success was received exactly once, and no push that reported its context's cause was. The
// time-outs only shuffle the interleavings; the checks hold for every interleaving.
TEST(ChanTest, CancelledRendezvousPushesAreNeverDelivered) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 400;
  Chan<int> chan(0);
  std::vector<std::vector<char>> delivered(kSenders, std::vector<char>(kPerSender, 0));
  std::vector<int> received;
  std::atomic<bool> senders_done = false;
  {
    Task receiver([&](const Context& ctx) {
      std::minstd_rand rng(1);
      while (!senders_done.load()) {
        if (rng() % 2 == 0) {
          if (auto v = chan.TryPop()) received.push_back(*v);
          continue;
        }
        // The pop has to be timed: with the senders gone, an unbounded one would not return to
        // look at senders_done.
        auto [pop_ctx, cancel_pop] = WithTimeout(ctx, microseconds(rng() % 50));
        if (auto v = chan.Pop(pop_ctx)) received.push_back(*v);
      }
    });
    std::vector<std::unique_ptr<Task>> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.push_back(std::make_unique<Task>([&, s](const Context& task_ctx) {
        std::minstd_rand rng(s + 2);
        for (int i = 0; i < kPerSender; ++i) {
          auto [ctx, cancel] = WithTimeout(task_ctx, microseconds(rng() % 50));
          // The value encodes its origin: sender 2 at i = 5 pushes 2 * 400 + 5 = 805, and the
          // checks get back 805 / 400 = 2 and 805 % 400 = 5.
          if (chan.Push(ctx, s * kPerSender + i).has_value()) {
            delivered[s][i] = 1;
          } else {
            EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
          }
        }
      }));
    }
    for (auto& sender : senders) ASSERT_TRUE(sender->WaitFor(kWatchdog));
    // Set only after the last push has returned, so the receiver keeps taking values as long as
    // one may be offered.
    senders_done = true;
    ASSERT_TRUE(receiver.WaitFor(kWatchdog));
  }
  int delivered_count = 0;
  for (const auto& per_sender : delivered) {
    for (char d : per_sender) delivered_count += d;
  }
  // No duplicates, equal counts and a successful push behind each arrival together mean that both
  // sides name exactly the same values.
  std::set<int> unique(received.begin(), received.end());
  EXPECT_EQ(unique.size(), received.size()) << "a value arrived twice";
  EXPECT_EQ(static_cast<int>(received.size()), delivered_count);
  for (int v : received) {
    EXPECT_TRUE(delivered[v / kPerSender][v % kPerSender]) << v << " arrived but its push failed";
  }
}

}  // namespace
}  // namespace base
