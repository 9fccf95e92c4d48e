#pragma once

// Clock: where "now" and timed callbacks come from, so that code under test runs on a
// ManualClock and never sleeps.
// Threading: both clocks are thread-safe. A scheduled function never runs inside Schedule(); it
// runs on the real clock's timer thread, or on the thread that advances a ManualClock, with no
// lock of the clock held, one at a time per clock: keep it short and non-blocking (fire an
// Event, push to a one-slot channel, cancel a context).
// Ownership: a clock outlives every timer, context and Select that uses it. RealClock() lives
// for the whole process.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "base/time.h"

namespace base {

class Clock {
 public:
  using TimerId = uint64_t;
  virtual ~Clock() = default;
  [[nodiscard]] virtual Time Now() const = 0;
  // The calendar time, for what leaves the process or outlives it (tokens, records, certificates,
  // rows, log lines). It can jump either way: measure intervals with Now().
  [[nodiscard]] virtual WallTime WallNow() const = 0;
  // Runs `fn` once `when` has come (soon, when it already has). Each id is larger than every
  // earlier one of the same clock.
  virtual TimerId Schedule(Time when, std::function<void()> fn) = 0;
  // Keeps a scheduled fn from running; false when it already ran or is running now.
  virtual bool Cancel(TimerId id) = 0;
  // True when the instants of Now() are the steady clock's, so that a thread may wait for one
  // with a timed wait of its own instead of a scheduled function (which costs a trip through the
  // clock's thread on every re-arm).
  [[nodiscard]] virtual bool IsSteady() const { return false; }
};

// The system's monotonic and wall clocks.
[[nodiscard]] Clock& RealClock();

// A clock that moves only when a test moves it. Functions fall due in deadline order (ties in
// scheduling order), and Now() reads each one's deadline while it runs. WallNow() moves along with
// Now(); it starts at the real wall time when the clock is made, so that certificates and records
// made elsewhere stay valid, and SetWall() moves it alone (a wall clock that jumps).
class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary fixed instant, the same in every run.
  ManualClock() : ManualClock(Time(hours(24))) {}
  explicit ManualClock(Time start);

  [[nodiscard]] Time Now() const override;
  [[nodiscard]] WallTime WallNow() const override;
  TimerId Schedule(Time when, std::function<void()> fn) override;
  bool Cancel(TimerId id) override;

  // Moves time forward by `d`, running every function that falls due on the way, including those
  // scheduled by the functions it runs.
  void Advance(Duration d);
  // Moves time to `t` like Advance; a `t` in the past only sets Now().
  void Set(Time t);
  // Sets WallNow() to `t`, leaving Now() and the timers alone.
  void SetWall(WallTime t);
  // Blocks until at least `n` functions are scheduled and not yet run (the code under test has
  // armed its timers), or until `real_watchdog` of real time passed; false in the latter case.
  [[nodiscard]] bool AwaitTimers(size_t n, Duration real_watchdog);
  [[nodiscard]] size_t PendingTimers() const;

 private:
  using Key = std::pair<Time, TimerId>;
  void RunUntil(Time target);

  mutable std::mutex mu_;
  std::condition_variable armed_;
  Time now_;
  // WallNow() - Now(), as durations since each clock's epoch.
  Duration wall_offset_;
  TimerId next_id_ = 1;
  std::map<Key, std::function<void()>> pending_;
  std::map<TimerId, Time> deadlines_;
  // Serialises Advance/Set callers, so functions run one at a time and in order.
  std::mutex advance_mu_;
};

}  // namespace base
