#pragma once

// Signal: a one-slot wake-up. Raise() never blocks and coalesces: several raises before a wait
// count once. The waiting side takes the raise with Wait(), TryTake() or a Select.
// Threading: every member is thread-safe. Raise() and TryTake() never block; Wait() blocks.
// Ownership: not copyable or movable (parked waiters point at it); it outlives its waiters.

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/result.h"
#include "base/time.h"
#include "base/waiter.h"

namespace base {

class Clock;
class Context;

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Hands the raise to one blocked waiter, or leaves it pending for the next one.
  void Raise();
  // Takes a pending raise without blocking; false when none was pending.
  bool TryTake();
  // Blocks until a raise is taken, or returns ctx's cause once ctx is done first.
  [[nodiscard]] Result<void> Wait(const Context& ctx);
  // Blocks until a raise is taken (true) or `deadline` has come on `clock` (false; nullopt
  // waits for a raise alone). A run loop's whole wait: on a steady clock it is one timed wait on
  // the signal's own lock, with nothing scheduled and nothing allocated; on other clocks (a
  // test's) the deadline is the clock's scheduled function. One such waiter at a time.
  bool WaitUntil(Clock& clock, std::optional<Time> deadline);

 private:
  friend class SignalCase;
  std::mutex mu_;
  bool raised_ = false;
  ParkedList waiters_;
  // The WaitUntil caller blocked on a steady clock; Raise wakes it when no Select took the raise.
  std::condition_variable sleeper_cv_;
  bool sleeping_ = false;
};

// A Select alternative that takes a raise of `signal`. The signal outlives the case.
class SignalCase : public SelectCase {
 public:
  explicit SignalCase(Signal& signal) : signal_(signal) {}
  Outcome Attempt(Waiter& self, int index, bool park) override;
  void Unpark() override;
  void Run() override {}

 private:
  Signal& signal_;
  ParkedList::iterator entry_;
};

}  // namespace base
