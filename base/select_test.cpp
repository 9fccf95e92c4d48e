#include "base/select.h"

#include <array>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/task.h"
#include "base/timer.h"

namespace base {
namespace {

using namespace std::chrono_literals;

constexpr Duration kWatchdog = 10s;

// Six sources that stay ready; each round re-fills the one that was taken.
TEST(SelectTest, ChoosesFairlyAmongReadySources) {
  ManualClock clock;
  Chan<int> chan(1);
  Signal signal;
  Event event;
  event.Fire();
  auto [done, cancel] = WithCancel(Background());
  cancel();
  Timer timer(clock);
  constexpr int kRounds = 6000;
  std::array<int, 6> chosen{};
  for (int round = 0; round < kRounds; ++round) {
    if (chan.Size() == 0) {
      ASSERT_TRUE(chan.TryPush(round));
    }
    signal.Raise();
    timer.Reset(clock.Now());  // a deadline that has come fires at once
    ASSERT_TRUE(Select()
                    .OnReceive(chan, [&](int) { chosen[0]++; })
                    .OnSignal(signal, [&] { chosen[1]++; })
                    .OnEvent(event, [&] { chosen[2]++; })
                    .OnDone(done, [&] { chosen[3]++; })
                    .OnDeadline(clock, clock.Now(), [&] { chosen[4]++; })
                    .OnTimer(timer,
                             [&](Time) {
                               chosen[5]++;
                               timer.SetRead();
                             })
                    .Poll());
    clock.Advance(1ms);
  }
  for (size_t i = 0; i < chosen.size(); ++i) {
    // Expected 1000 each; below 800 is more than 6 standard deviations away.
    EXPECT_GT(chosen[i], 800) << "source " << i;
  }
}

TEST(SelectTest, OnlyTheChosenAlternativeTakesItsValue) {
  Chan<int> a(1);
  Chan<int> b(1);
  ASSERT_TRUE(a.TryPush(1));
  ASSERT_TRUE(b.TryPush(2));
  int got = 0;
  ASSERT_TRUE(
      Select().OnReceive(a, [&](int v) { got = v; }).OnReceive(b, [&](int v) { got = v; }).Wait());
  EXPECT_EQ(a.Size() + b.Size(), 1u);
  EXPECT_EQ(got == 1 ? b.TryPop() : a.TryPop(), got == 1 ? 2 : 1);

  Chan<int> empty(1);
  Signal idle;
  EXPECT_FALSE(Select().OnReceive(empty, [](int) {}).OnSignal(idle, [] {}).Poll());
}

TEST(SelectTest, ClosedChannelCompletesOnlyTheOptionalForm) {
  Chan<int> closed(1);
  closed.Close();
  std::optional<int> seen = 42;
  ASSERT_TRUE(Select().OnReceive(closed, [&](std::optional<int> v) { seen = v; }).Poll());
  EXPECT_EQ(seen, std::nullopt);
  EXPECT_FALSE(Select().OnReceive(closed, [](int) {}).Poll());

  bool delivered = true;
  ASSERT_TRUE(Select().OnSend(closed, 1, [&](bool ok) { delivered = ok; }).Poll());
  EXPECT_FALSE(delivered);
}

TEST(SelectTest, EndsWhenItsContextIsDoneAndOnDeadline) {
  ManualClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  Chan<int> never(0);
  bool ran = false;
  bool waited = true;
  {
    Task waiter([&](const Context&) {
      waited = Select(ctx).OnReceive(never, [&](int) { ran = true; }).Wait();
    });
    cancel(Error("bye"));
    ASSERT_TRUE(waiter.WaitFor(kWatchdog));
  }
  EXPECT_FALSE(waited);
  EXPECT_FALSE(ran);

  bool deadline = false;
  {
    Task waiter([&](const Context&) {
      Select()
          .OnReceive(never, [](int) {})
          .OnDeadline(clock, clock.Now() + 1s, [&] { deadline = true; })
          .Wait();
    });
    ASSERT_TRUE(clock.AwaitTimers(1, kWatchdog));
    clock.Advance(1s);
    ASSERT_TRUE(waiter.WaitFor(kWatchdog));
  }
  EXPECT_TRUE(deadline);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// A manual clock that another thread moves past the deadline right after the Select read it,
// before its timer is registered: the move runs no timer, so only a second read sees it.
class MovedAfterFirstRead final : public Clock {
 public:
  explicit MovedAfterFirstRead(Duration move) : move_(move) {}
  Time Now() const override {
    const Time t = inner_.Now();
    if (!moved_.exchange(true)) inner_.Advance(move_);
    return t;
  }
  WallTime WallNow() const override { return inner_.WallNow(); }
  TimerId Schedule(Time when, std::function<void()> fn) override {
    return inner_.Schedule(when, std::move(fn));
  }
  bool Cancel(TimerId id) override { return inner_.Cancel(id); }
  [[nodiscard]] Time Start() const { return start_; }

 private:
  const Duration move_;
  mutable ManualClock inner_;
  const Time start_ = inner_.Now();
  mutable std::atomic<bool> moved_ = false;
};

TEST(SelectTest, ADeadlinePassedWhileTheTimerIsRegisteredIsNotMissed) {
  MovedAfterFirstRead clock(5s);
  bool reached = false;
  EXPECT_TRUE(Select().OnDeadline(clock, clock.Start() + 1s, [&] { reached = true; }).Poll());
  EXPECT_TRUE(reached);
}

// A send alternative and a receive alternative in two Selects meet on a rendezvous channel.
TEST(SelectTest, SendAndReceiveSelectsRendezvous) {
  Chan<int> chan(0);
  Chan<int> nobody_sends(0);
  Chan<int> nobody_receives(0);
  constexpr int kValues = 500;
  std::vector<int> got;
  auto [watchdog, stop_watchdog] = WithTimeout(Background(), kWatchdog);
  {
    Task sender([&](const Context& ctx) {
      for (int i = 0; i < kValues; ++i) {
        bool ok = false;
        Select(ctx)
            .OnSend(chan, i, [&](bool delivered) { ok = delivered; })
            .OnReceive(nobody_sends, [](int) {})
            .Wait();
        EXPECT_TRUE(ok);
      }
    });
    for (int i = 0; i < kValues; ++i) {
      ASSERT_TRUE(Select(watchdog)
                      .OnReceive(chan, [&](int v) { got.push_back(v); })
                      .OnSend(nobody_receives, -1, nullptr)
                      .Wait());
    }
    ASSERT_TRUE(sender.WaitFor(kWatchdog));
  }
  ASSERT_EQ(got.size(), static_cast<size_t>(kValues));
  for (int i = 0; i < kValues; ++i) EXPECT_EQ(got[i], i);
}

// Both sides of a rendezvous wait in Selects whose other alternative (a side channel fed by a
// third thread) can complete at any moment. For every Select exactly one alternative takes
// effect: the receiver gets exactly the values whose senders saw them delivered, and every side
// value the feeder saw delivered reached one of the two.
TEST(SelectTest, ExactlyOneAlternativeCompletesWhileOthersRace) {
  constexpr int kAttempts = 2000;
  Chan<int> chan(0);
  Chan<int> to_sender(0);
  Chan<int> to_receiver(0);
  std::vector<char> delivered(kAttempts, 0);
  std::vector<int> received;
  std::atomic<int> side_sent = 0;
  int side_received = 0;
  {
    Task feeder([&](const Context& ctx) {
      while (!ctx.IsDone()) {
        auto count = [&](bool ok) { side_sent += ok ? 1 : 0; };
        Select(ctx).OnSend(to_sender, 1, count).OnSend(to_receiver, 1, count).Wait();
        // Pacing only: most Selects should park first and then meet on `chan`.
        for (int spin = 0; spin < 20; ++spin) std::this_thread::yield();
      }
    });
    std::atomic<int> receiver_side = 0;
    Task receiver([&](const Context& ctx) {
      bool closed = false;
      while (!closed && !ctx.IsDone()) {
        Select(ctx)
            .OnReceive(chan,
                       [&](std::optional<int> v) {
                         if (v) received.push_back(*v);
                         closed = !v;
                       })
            .OnReceive(to_receiver, [&](int) { receiver_side++; })
            .Wait();
      }
    });
    Task sender([&](const Context& ctx) {
      for (int i = 0; i < kAttempts && !ctx.IsDone(); ++i) {
        Select(ctx)
            .OnSend(chan, i, [&, i](bool ok) { delivered[i] = ok; })
            .OnReceive(to_sender, [&](int) { side_received++; })
            .Wait();
      }
    });
    ASSERT_TRUE(sender.WaitFor(kWatchdog));
    chan.Close();
    ASSERT_TRUE(receiver.WaitFor(kWatchdog));
    feeder.Cancel();
    ASSERT_TRUE(feeder.WaitFor(kWatchdog));
    side_received += receiver_side.load();
  }
  std::vector<int> want;
  for (int i = 0; i < kAttempts; ++i) {
    if (delivered[i]) want.push_back(i);
  }
  EXPECT_EQ(received, want);
  EXPECT_EQ(side_received, side_sent.load());
}

// Two threads hand a turn back and forth, each time through a different kind of source; a
// single lost wake-up leaves both blocked and the watchdog fails the test.
TEST(SelectTest, PingPongLosesNoWakeUp) {
  constexpr int kRounds = 3000;
  Signal ping_signal;
  Signal pong_signal;
  Chan<int> ping_chan(0);
  Chan<int> pong_chan(1);
  std::atomic<int> pongs = 0;
  auto [watchdog, stop_watchdog] = WithTimeout(Background(), kWatchdog);
  {
    Task ponger([&](const Context& ctx) {
      for (int i = 0; i < kRounds && !ctx.IsDone(); ++i) {
        Select(ctx)
            .OnSignal(ping_signal, [&] { pong_signal.Raise(); })
            .OnReceive(ping_chan, [&](int v) { (void)pong_chan.Push(ctx, v); })
            .Wait();
        pongs++;
      }
    });
    for (int i = 0; i < kRounds; ++i) {
      if (i % 2 == 0) {
        ping_signal.Raise();
        ASSERT_TRUE(pong_signal.Wait(watchdog).has_value()) << "round " << i;
      } else {
        ASSERT_TRUE(ping_chan.Push(watchdog, i).has_value()) << "round " << i;
        auto back = pong_chan.Pop(watchdog);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, i);
      }
    }
    ASSERT_TRUE(ponger.WaitFor(kWatchdog));
  }
  EXPECT_EQ(pongs.load(), kRounds);
}

// Producers feed a channel, raise a signal and fire events while one consumer Selects over all
// of them: every value and every event is seen, and raises coalesce without being lost.
TEST(SelectTest, ManyProducersOneSelectingConsumer) {
  // With the channel and the signal, more alternatives than a Select keeps inline.
  constexpr int kProducers = 8;
  constexpr int kValues = 500;
  Chan<int> values(2);
  Signal signal;
  std::array<Event, kProducers> finished;
  long long sum = 0;
  int count = 0;
  int signals = 0;
  int events = 0;
  auto [watchdog, stop_watchdog] = WithTimeout(Background(), kWatchdog);
  {
    std::vector<std::unique_ptr<Task>> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.push_back(std::make_unique<Task>([&, p](const Context& ctx) {
        for (int i = 1; i <= kValues; ++i) {
          ASSERT_TRUE(values.Push(ctx, i).has_value());
          if (i % 10 == 0) signal.Raise();
        }
        finished[p].Fire();
      }));
    }
    std::array<bool, kProducers> seen_finished{};
    while (events < kProducers || count < kProducers * kValues) {
      Select select(watchdog);
      select.OnReceive(values, [&](int v) {
        sum += v;
        count++;
      });
      select.OnSignal(signal, [&] { signals++; });
      for (int p = 0; p < kProducers; ++p) {
        if (seen_finished[p]) continue;
        select.OnEvent(finished[p], [&, p] {
          seen_finished[p] = true;
          events++;
        });
      }
      ASSERT_TRUE(select.Wait());
    }
    for (auto& producer : producers) ASSERT_TRUE(producer->WaitFor(kWatchdog));
  }
  EXPECT_EQ(count, kProducers * kValues);
  EXPECT_EQ(sum, static_cast<long long>(kProducers) * kValues * (kValues + 1) / 2);
  EXPECT_GE(signals + (signal.TryTake() ? 1 : 0), 1);
  EXPECT_LE(signals, kProducers * kValues / 10);
}

}  // namespace
}  // namespace base
