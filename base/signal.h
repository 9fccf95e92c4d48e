#pragma once

// Signal: a one-slot wake-up. Raise() never blocks and coalesces: several raises before a wait
// count once. The waiting side takes the raise with Wait(), TryTake() or a Select.
// Threading: every member is thread-safe. Raise() and TryTake() never block; Wait() blocks.
// Cost: while no Select is parked on it, a raise is one atomic operation, plus one kernel wake
// when a WaitUntil caller sleeps; a raise that finds one pending already wakes nobody.
// Ownership: not copyable or movable (parked waiters point at it); it outlives its waiters.

#include <atomic>
#include <cstdint>
#include <memory>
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
  ~Signal();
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
  // the signal's own word, with nothing scheduled and nothing allocated; on other clocks (a
  // test's) the deadline is the clock's scheduled function. One such waiter at a time.
  bool WaitUntil(Clock& clock, std::optional<Time> deadline);

  // How a WaitUntilReadable ended.
  enum class WaitEnd { kRaised, kReadable, kDeadline };
  // Readies WaitUntilReadable (an eventfd of the signal's); false when the process has no
  // descriptor to spare, and WaitUntilReadable is then WaitUntil on the steady clock, blind to
  // its descriptor.
  bool PrepareReadableWait();
  // WaitUntil on the steady clock that also ends once `fd` is readable or in error: one poll of
  // `fd` and of the eventfd, which a raise writes only while the caller sleeps there. A pending
  // raise wins over the other two. One such waiter at a time.
  WaitEnd WaitUntilReadable(int fd, std::optional<Time> deadline);

 private:
  friend class SignalCase;
  // Bits of `word_`.
  static constexpr uint32_t kRaised = 1;    // a raise is pending
  static constexpr uint32_t kParked = 2;    // `waiters_` is not empty (changed under `mu_`)
  static constexpr uint32_t kSleeping = 4;  // the WaitUntil caller sleeps on the word
  static constexpr uint32_t kPolling = 8;   // the WaitUntilReadable caller sleeps in poll

  // The raise when a Select may be parked: hands it to one, else leaves it pending.
  void RaiseParked();
  // Makes the raise pending and wakes a sleeping WaitUntil caller.
  void SetRaised();
  // SetRaised, except that with `unless_parked` it does nothing and returns false once it sees a
  // Select parked.
  bool MarkRaised(bool unless_parked);
  struct PollWake;
  // Wakes whoever slept in the word a raise replaced; `poll_wake`, the poller's eventfd, is
  // held by the raiser, as the signal may be gone once its raise has landed.
  void WakeSleeper(uint32_t replaced, const PollWake* poll_wake);

  std::atomic<uint32_t> word_{0};
  // The eventfd of WaitUntilReadable, once prepared: raisers hold it while they write to it;
  // the waiter, its only user besides them, keeps its number.
  std::atomic<std::shared_ptr<PollWake>> pollWake_;
  int pollFd_ = -1;
  // Guards `waiters_`, the Selects parked on the signal.
  std::mutex mu_;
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
