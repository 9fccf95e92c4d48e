/*
 * Tests the synchronisation helpers, Signal and Event with real threads. Tasks play the concurrent
 * side, and the inner braces around them matter: leaving such a block joins the threads, so the
 * results they wrote can be read without a race. Long waits bounded by kWatchdog are expected to
 * end early, so a lost wake-up shows as a failed assertion. Waits of a few milliseconds check the
 * opposite, that a thread is still blocked.
 */
#include "base/sync.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/event.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/testing/process_counts.h"
#include "base/unique_fd.h"

namespace base {
namespace {

using namespace std::chrono_literals;

constexpr Duration kWatchdog = 10s;
constexpr int kWorkers = 8;

// Starts kWorkers tasks that all run `fn` as close together as possible.
void RunTogether(const std::function<void(int)>& fn) {
  // Holds the workers back until all of them have been created, so that the calls of fn overlap
  // instead of following the pace of thread creation. It is declared before the workers and so
  // outlives them.
  Event start;
  std::vector<std::unique_ptr<Task>> workers;
  for (int i = 0; i < kWorkers; ++i) {
    // `i` is captured by value because the loop goes on changing it while the thread runs.
    workers.push_back(std::make_unique<Task>([&, i](const Context& ctx) {
      if (start.Wait(ctx)) fn(i);
    }));
  }
  start.Fire();
  // A failed ASSERT leaves only this helper, not the calling test; the workers are still cancelled
  // and joined on the way out.
  for (auto& worker : workers) ASSERT_TRUE(worker->WaitFor(kWatchdog));
}

TEST(WaitGroupTest, WaitReturnsOnceEveryAddIsDone) {
  WaitGroup group;
  std::atomic<int> finished = 0;
  // The whole count is added before any worker starts. Adding inside the workers would let Wait()
  // see zero before the first of them ran.
  group.Add(kWorkers);
  Event release;
  std::vector<std::unique_ptr<Task>> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.push_back(std::make_unique<Task>([&](const Context& ctx) {
      (void)release.Wait(ctx);
      // Counted before Done(), so once Wait() has returned, all eight increments are visible to
      // the check below.
      finished++;
      group.Done();
    }));
  }
  release.Fire();
  group.Wait();
  EXPECT_EQ(finished.load(), kWorkers);
  group.Wait();  // a zero count does not block
}

TEST(OnceTest, RunsOnceAndEveryCallerGetsTheStoredResult) {
  Once<std::string> once;
  std::atomic<int> calls = 0;
  std::vector<std::string> results(kWorkers);
  // Each worker writes only its own element of a vector sized beforehand, so the results need no
  // lock.
  RunTogether([&](int i) {
    results[i] = once.Do([&] {
      calls++;
      return std::string("computed");
    });
  });
  EXPECT_EQ(calls.load(), 1);
  for (const std::string& r : results) EXPECT_EQ(r, "computed");
  // The second function is not run: the stored value comes back, whatever function a later caller
  // passes.
  EXPECT_EQ(once.Do([] { return std::string("again"); }), "computed");

  Once<> plain;
  int runs = 0;
  plain.Do([&] { runs++; });
  plain.Do([&] { runs++; });
  EXPECT_EQ(runs, 1);
}

TEST(ErrorSlotTest, FirstErrorWins) {
  ErrorSlot slot;
  EXPECT_FALSE(slot.Get().has_value());
  std::atomic<int> winners = 0;
  RunTogether([&](int i) {
    // Which worker wins is left to the scheduler, so the test counts the winners and then reads
    // the kept message from the slot instead of expecting a certain one.
    if (slot.Set(Error("worker " + std::to_string(i)))) winners++;
  });
  EXPECT_EQ(winners.load(), 1);
  ASSERT_TRUE(slot.Get().has_value());
  std::string first = slot.Get()->Message();
  EXPECT_FALSE(slot.Set(Error("late")));
  EXPECT_EQ(slot.Get()->Message(), first);
}

TEST(ScopeExitTest, RunsOnEveryWayOut) {
  std::vector<std::string> log;
  auto leave_early = [&](bool early) {
    // The early call logs only "cleanup"; the full one logs "work" first, as the guard runs when
    // the lambda's scope ends. Together that gives the three entries expected below.
    ScopeExit done([&] { log.push_back("cleanup"); });
    if (early) return;
    log.push_back("work");
  };
  leave_early(true);
  leave_early(false);
  EXPECT_EQ(log, (std::vector<std::string>{"cleanup", "work", "cleanup"}));
}

TEST(SignalTest, RaisesCoalesceAndWakeABlockedWaiter) {
  Signal signal;
  EXPECT_FALSE(signal.TryTake());
  signal.Raise();
  signal.Raise();
  signal.Raise();
  EXPECT_TRUE(signal.TryTake());
  EXPECT_FALSE(signal.TryTake()) << "three raises before a take count once";

  // Starts as an error, so the check after the block passes only if the wait really ran and took
  // the raise.
  Result<void> woken = std::unexpected(Error("not run"));
  {
    Task waiter([&](const Context& ctx) { woken = signal.Wait(ctx); });
    // The raise may land before or after the waiter blocks. Both orders must work, since a raise
    // that finds no waiter stays pending.
    signal.Raise();
    ASSERT_TRUE(waiter.WaitFor(kWatchdog));
  }
  EXPECT_TRUE(woken.has_value());

  auto [ctx, cancel] = WithCancel(Background());
  cancel(Error("closing"));
  // No raise is pending and the context is already done, so the wait returns the cause given to
  // cancel() instead of blocking.
  auto result = signal.Wait(ctx);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "closing");
}

TEST(SignalTest, WaitUntilTakesARaiseOrEndsAtTheDeadline) {
  // The real clock's timed wait and a test clock's scheduled deadline behave alike.
  ManualClock manual;
  for (Clock* clock : {&RealClock(), static_cast<Clock*>(&manual)}) {
    SCOPED_TRACE(clock->IsSteady() ? "steady clock" : "manual clock");
    Signal signal;
    signal.Raise();
    signal.Raise();
    EXPECT_TRUE(signal.WaitUntil(*clock, clock->Now() - 1s)) << "a raise wins over a past deadline";
    // The deadline is the present moment, so this returns without waiting for more; true here
    // would mean that the second raise had been kept apart from the first.
    EXPECT_FALSE(signal.WaitUntil(*clock, clock->Now())) << "two raises were taken once";
    EXPECT_FALSE(signal.TryTake());

    std::atomic<bool> result = false;
    {
      Task waiter([&](const Context&) { result = signal.WaitUntil(*clock, std::nullopt); });
      // With no deadline only a raise can end the wait, so the task must still be blocked after 5
      // ms.
      EXPECT_FALSE(waiter.WaitFor(5ms));
      signal.Raise();
      ASSERT_TRUE(waiter.WaitFor(kWatchdog));
    }
    EXPECT_TRUE(result.load());
    EXPECT_FALSE(signal.TryTake()) << "the raise went to the waiter";

    // A deadline that comes while waiting, and a raise after it that stays for the next wait.
    result = true;
    {
      Task waiter([&](const Context&) { result = signal.WaitUntil(*clock, clock->Now() + 20ms); });
      if (clock == &manual) {
        // The manual clock moves only when told to. Advancing before the waiter has read Now()
        // would put its deadline 20 ms after the advanced time, and it would never come; so the
        // test first waits until the deadline is scheduled.
        ASSERT_TRUE(manual.AwaitTimers(1, kWatchdog));
        manual.Advance(20ms);
      }
      ASSERT_TRUE(waiter.WaitFor(kWatchdog));
    }
    EXPECT_FALSE(result.load());
    signal.Raise();
    EXPECT_TRUE(signal.TryTake());
  }
}

// Both ends of a new pipe.
std::pair<UniqueFd, UniqueFd> Pipe() {
  int fds[2] = {-1, -1};
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(::pipe(fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(SignalTest, WaitUntilReadableEndsAtARaiseAReadableDescriptorOrTheDeadline) {
  const auto [read_end, write_end] = Pipe();
  Signal signal;
  // The pipe is empty and its write end is open, so the descriptor is neither readable nor in
  // error and only the deadline can end this wait.
  EXPECT_EQ(signal.WaitUntilReadable(read_end.get(), RealClock().Now() + 5ms),
            Signal::WaitEnd::kDeadline);

  // A pending raise wins over a readable descriptor, which then ends the next wait.
  ASSERT_EQ(::write(write_end.get(), "x", 1), 1);
  signal.Raise();
  EXPECT_EQ(signal.WaitUntilReadable(read_end.get(), std::nullopt), Signal::WaitEnd::kRaised);
  // The byte was not read by the wait before, so the descriptor is still readable now that the
  // raise is gone.
  EXPECT_EQ(signal.WaitUntilReadable(read_end.get(), std::nullopt), Signal::WaitEnd::kReadable);
  // Empties the pipe again, as the rounds below need a descriptor that is quiet when their wait
  // begins.
  char byte = 0;
  ASSERT_EQ(::read(read_end.get(), &byte, 1), 1);

  // A raise and a write while the waiter sleeps each end its wait.
  for (const bool by_raise : {true, false}) {
    SCOPED_TRACE(by_raise ? "raise" : "write");
    // Starts at the one value that neither round expects, so a wait that never stored its result
    // fails the check.
    std::atomic<Signal::WaitEnd> end = Signal::WaitEnd::kDeadline;
    {
      Task waiter([&, fd = read_end.get()](const Context&) {
        end = signal.WaitUntilReadable(fd, RealClock().Now() + kWatchdog);
      });
      EXPECT_FALSE(waiter.WaitFor(5ms));
      if (by_raise) {
        signal.Raise();
      } else {
        // The write round comes last because its byte stays in the pipe; a raise round after it
        // would find the descriptor readable at once.
        ASSERT_EQ(::write(write_end.get(), "x", 1), 1);
      }
      ASSERT_TRUE(waiter.WaitFor(kWatchdog));
    }
    EXPECT_EQ(end.load(), by_raise ? Signal::WaitEnd::kRaised : Signal::WaitEnd::kReadable);
    // Holds in both rounds: the wait has taken the raise in the first, and a write leaves no raise
    // behind in the second.
    EXPECT_FALSE(signal.TryTake());
  }
}

TEST(SignalTest, TheEventFdOfAReadableWaitGoesWithItsSignal) {
  const auto [read_end, write_end] = Pipe();
  // Counted after the pipe was opened, so that its two descriptors are part of the baseline.
  const testing::ProcessCounts before = testing::ProcessCounts::Now();
  {
    Signal signal;
    EXPECT_EQ(signal.WaitUntilReadable(read_end.get(), RealClock().Now() + 1ms),
              Signal::WaitEnd::kDeadline);
    // The wait is over, but its eventfd stays open for later waits until the signal is destroyed.
    EXPECT_GT(testing::ProcessCounts::Now().fds, before.fds);
  }
  EXPECT_TRUE(testing::NoDescriptorLeft(before));
}

// Producers raise after each item while one consumer takes the raise with each kind of wait,
// sleeping in between as a run loop does. A raise lost anywhere (while the consumer goes to
// sleep, while a Select parks or unparks, while a raise is pending already) leaves items behind
// with the consumer asleep until its watchdog; and every item is seen once the raise for it was
// taken, so nothing it was raised for stays unseen.
TEST(SignalTest, ProducersAndOneConsumerLoseNoRaise) {
  constexpr int kItems = 4000;
  // Both ends stay open and nothing is written, so this descriptor never ends a wait by becoming
  // readable or hanging up.
  const std::pair<UniqueFd, UniqueFd> quiet = Pipe();
  struct Kind {
    const char* name;
    // Takes one raise; false when none came before the watchdog.
    std::function<bool(Signal&, int round)> wait;
  };
  const Kind kinds[] = {
      {"steady timed wait",
       [](Signal& s, int) { return s.WaitUntil(RealClock(), RealClock().Now() + kWatchdog); }},
      {"select",
       [](Signal& s, int) {
         auto [ctx, cancel] = WithTimeout(Background(), kWatchdog);
         return s.Wait(ctx).has_value();
       }},
      {"both in turn",
       [](Signal& s, int round) {
         // `round` is the number of wakes so far: even rounds use the timed wait and odd ones the
         // Select, so raises also fall into the change from one to the other.
         if (round % 2 == 0) return s.WaitUntil(RealClock(), RealClock().Now() + kWatchdog);
         auto [ctx, cancel] = WithTimeout(Background(), kWatchdog);
         return s.Wait(ctx).has_value();
       }},
      {"readable wait on a quiet descriptor",
       [&quiet](Signal& s, int) {
         return s.WaitUntilReadable(quiet.first.get(), RealClock().Now() + kWatchdog) ==
                Signal::WaitEnd::kRaised;
       }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    Signal signal;
    std::atomic<int> produced = 0;
    int seen = 0;
    int wakes = 0;
    {
      std::vector<std::unique_ptr<Task>> producers;
      for (int p = 0; p < kWorkers; ++p) {
        producers.push_back(std::make_unique<Task>([&, p](const Context&) {
          // The producers share the items by stride: producer 3 makes items 3, 11, 19 and so on up
          // to 3995. That is 500 items each and 4000 together.
          for (int i = p; i < kItems; i += kWorkers) {
            // Has to come before the raise. The relaxed order gives no guarantee of its own; the
            // consumer sees the item because taking the raise orders its load after this add.
            produced.fetch_add(1, std::memory_order_relaxed);
            signal.Raise();
            // Giving up the processor now and then varies how the raises meet the consumer's steps
            // into and out of sleep.
            if (i % 3 == 0) std::this_thread::yield();
          }
        }));
      }
      while (seen < kItems) {
        ASSERT_TRUE(kind.wait(signal, wakes)) << seen << " of " << kItems << " items seen";
        ++wakes;
        // One wake may cover many items, as raises coalesce. The loop therefore follows the
        // producers' count and not the number of wakes.
        seen = produced.load(std::memory_order_relaxed);
      }
    }
    EXPECT_EQ(seen, kItems);
    // There are exactly 4000 raises, one for each item, so more wakes than that would mean a raise
    // was taken twice.
    EXPECT_LE(wakes, kItems) << "a raise is taken at most once";
  }
}

TEST(EventTest, FiresOnceForEveryWaiter) {
  Event event;
  EXPECT_FALSE(event.IsFired());
  EXPECT_FALSE(event.WaitFor(1ms));
  std::atomic<int> woken = 0;
  {
    std::vector<std::unique_ptr<Task>> waiters;
    for (int i = 0; i < kWorkers; ++i) {
      waiters.push_back(std::make_unique<Task>([&](const Context& ctx) {
        if (event.Wait(ctx)) woken++;
      }));
    }
    // Some waiters may already be blocked and others not yet started; a fired event stays fired,
    // so both kinds get through.
    event.Fire();
    event.Fire();
    for (auto& waiter : waiters) ASSERT_TRUE(waiter->WaitFor(kWatchdog));
  }
  EXPECT_EQ(woken.load(), kWorkers);
  EXPECT_TRUE(event.IsFired());
  // The background context is never done, so this returns only because the event has fired.
  EXPECT_TRUE(event.Wait(Background()).has_value());
}

TEST(EventTest, OnFireRunsEachFunctionOnceOnTheFiringThread) {
  Event event;
  // Needs no lock: the firing thread appends while this one waits for it, and it is joined before
  // the vector is read.
  std::vector<std::thread::id> ran;
  event.OnFire([&] { ran.push_back(std::this_thread::get_id()); });
  event.OnFire([&] { ran.push_back(std::this_thread::get_id()); });
  EXPECT_TRUE(ran.empty()) << "nothing runs before the event fires";
  std::thread::id firing;
  {
    Task fire([&](const Context&) {
      firing = std::this_thread::get_id();
      event.Fire();
      event.Fire();
    });
    ASSERT_TRUE(fire.WaitFor(kWatchdog));
  }
  // Exactly two entries although Fire() was called twice: the second call does not run the
  // functions again.
  EXPECT_EQ(ran, (std::vector<std::thread::id>{firing, firing}));
  event.OnFire([&] { ran.push_back(std::this_thread::get_id()); });
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran.back(), std::this_thread::get_id()) << "a fired event runs it at once, here";
}

}  // namespace
}  // namespace base
