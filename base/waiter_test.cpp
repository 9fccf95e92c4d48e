#include "base/waiter.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/event.h"
#include "base/signal.h"
#include "base/task.h"

namespace base {
namespace {

using namespace std::chrono_literals;

constexpr Duration kWatchdog = 10s;

// Runs `interfere` while the Select is between parking some alternatives and trying the next,
// which is the window where another thread may complete an alternative already parked.
class InterferingCase : public SelectCase {
 public:
  explicit InterferingCase(std::function<void()> interfere) : interfere_(std::move(interfere)) {}
  Outcome Attempt(Waiter&, int, bool park) override {
    interfere_();
    return park ? Outcome::kParked : Outcome::kNotReady;
  }
  void Unpark() override {}
  void Run() override {}

 private:
  std::function<void()> interfere_;
};

// Each round parks a receive on `side`, then hands it a value from "outside" (TryPush), then
// tries an alternative that is ready. Whatever the order the cases were tried in, exactly one
// completes: when the side value was handed over, the ready source must be left untouched.
TEST(WaiterTest, AnAlternativeParkedAndTakenElsewhereBlocksTheRest) {
  struct Kind {
    const char* name;
    std::function<void()> prepare;
    std::function<std::unique_ptr<SelectCase>()> make;
    std::function<bool()> untouched;
  };
  Chan<int> buffered_out(1);
  Chan<int> buffered_in(1);
  Signal signal;
  Event fired;
  fired.Fire();
  const Kind kinds[] = {
      {"send with room", [&] { (void)buffered_out.TryPop(); },
       [&] { return std::make_unique<ChanSendCase<int>>(buffered_out, 5); },
       [&] { return buffered_out.Size() == 0; }},
      {"receive a buffered value", [&] { (void)buffered_in.TryPush(6); },
       [&] { return std::make_unique<ChanReceiveCase<int>>(buffered_in, true); },
       [&] { return buffered_in.Size() == 1; }},
      {"take a raised signal", [&] { signal.Raise(); },
       [&] { return std::make_unique<SignalCase>(signal); },
       [&] {
         bool still_raised = signal.TryTake();
         signal.Raise();
         return still_raised;
       }},
      {"see a fired event", [] {}, [&] { return std::make_unique<EventCase>(fired); },
       [] { return true; }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    int side_first = 0;
    for (int round = 0; round < 200; ++round) {
      kind.prepare();
      Chan<int> side(0);
      ChanReceiveCase<int> side_case(side, /*closed_completes=*/false);
      bool side_pushed = false;
      InterferingCase interfering([&] { side_pushed = side.TryPush(100); });
      std::unique_ptr<SelectCase> ready = kind.make();
      std::array<SelectCase*, 3> cases = {&side_case, &interfering, ready.get()};
      int index = RunSelect(cases, /*block=*/true, std::chrono::steady_clock::now() + kWatchdog);
      ASSERT_GE(index, 0) << "round " << round;
      if (side_pushed) {
        side_first++;
        ASSERT_EQ(index, 0) << "round " << round;
        EXPECT_EQ(side_case.Received(), 100);
        EXPECT_TRUE(kind.untouched()) << "round " << round;
      } else {
        EXPECT_EQ(index, 2) << "round " << round;
      }
    }
    EXPECT_GT(side_first, 0) << "the interfering order never came up";
  }
}

// The same window on a rendezvous: a receiver thread is (mostly) parked on `chan`, so the send
// completes by claiming it. A send that lost to the side value must not reach the receiver.
TEST(WaiterTest, RendezvousSendIsNotDeliveredWhenAnotherAlternativeWon) {
  Chan<int> chan(0);
  std::vector<int> got;
  std::vector<int> want;
  int side_first = 0;
  {
    Task receiver([&](const Context& ctx) {
      while (auto v = chan.Pop(ctx)) got.push_back(*v);
    });
    for (int round = 0; round < 300; ++round) {
      Chan<int> side(0);
      ChanReceiveCase<int> side_case(side, /*closed_completes=*/false);
      bool side_pushed = false;
      InterferingCase interfering([&] { side_pushed = side.TryPush(100); });
      ChanSendCase<int> send(chan, round);
      std::array<SelectCase*, 3> cases = {&side_case, &interfering, &send};
      int index = RunSelect(cases, /*block=*/true, std::chrono::steady_clock::now() + kWatchdog);
      ASSERT_GE(index, 0) << "round " << round;
      if (side_pushed) {
        side_first++;
        ASSERT_EQ(index, 0) << "round " << round;
        EXPECT_FALSE(send.Delivered());
      } else {
        ASSERT_EQ(index, 2) << "round " << round;
        EXPECT_TRUE(send.Delivered());
        want.push_back(round);
      }
    }
    // Every value that was delivered is in `got` before the receiver is stopped.
    chan.Close();
    ASSERT_TRUE(receiver.WaitFor(kWatchdog));
  }
  EXPECT_EQ(got, want);
  EXPECT_GT(side_first, 0) << "the interfering order never came up";
}

// A claim that lands about when a timed wait gives up: the two agree (the claim won and the
// wait reports its index, or the wait timed out and the claim failed). As with a real source,
// the claim runs under the source's lock, which the owner takes to unpark, and its kernel wake
// is held back past the unlock: by then the owner may have freed its waiter.
TEST(WaiterTest, TimedWaitAndALateClaimAgreeAndTheWaiterMayGoAtOnce) {
  constexpr int kRounds = 1000;
  int claims_won = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto waiter = std::make_unique<Waiter>();
    Waiter* raw = waiter.get();
    std::mutex source;
    bool parked = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    // The owner wakes some tens of microseconds past its deadline (timer slack): claims from
    // before it to well after it meet both outcomes.
    const auto claim_at = deadline + std::chrono::microseconds(round % 300);
    std::atomic<bool> claimed = false;
    Task claimer([&, raw](const Context&) {
      while (std::chrono::steady_clock::now() < claim_at) {
      }
      DeferredWakes wakes;
      std::lock_guard lock(source);
      if (parked && raw->Claim(1)) {
        claimed = true;
        raw->Finish(wakes);
      }
    });
    const int got = waiter->Wait(deadline);
    // Unpark only after the claim came: a claim after the timeout then finds the entry still
    // parked, and only the wait's own claim keeps it from winning.
    while (std::chrono::steady_clock::now() < claim_at + std::chrono::microseconds(20)) {
    }
    {
      std::lock_guard lock(source);
      parked = false;
    }
    waiter.reset();
    claimer.Join();
    if (claimed.load()) {
      ASSERT_EQ(got, 1) << "round " << round;
      ++claims_won;
    } else {
      ASSERT_EQ(got, Waiter::kTimedOut) << "round " << round;
    }
  }
  // Both outcomes should come up; the count only shows the race was met, it is not the check.
  RecordProperty("claims_won", claims_won);
}

}  // namespace
}  // namespace base
