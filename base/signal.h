#pragma once

// Signal: a one-slot wake-up. Raise() never blocks and coalesces: several raises before a wait
// count once. The waiting side takes the raise with Wait(), TryTake() or a Select.
// Threading: every member is thread-safe. Raise() and TryTake() never block; Wait() blocks.
// Ownership: not copyable or movable (parked waiters point at it); it outlives its waiters.

#include <mutex>

#include "base/result.h"
#include "base/waiter.h"

namespace base {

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

 private:
  friend class SignalCase;
  std::mutex mu_;
  bool raised_ = false;
  ParkedList waiters_;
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
