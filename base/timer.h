#pragma once

// Timer: a re-armable deadline timer for a run loop; Ticker: a periodic one.
//
// Timer semantics (a run loop re-arms it on every pass, often to the same deadline):
//  - A new timer is unarmed: it never fires before the first Reset(), and Deadline() is nullopt.
//  - Reset(d): when d equals the current deadline and the last firing has not been consumed
//    (SetRead() not called since the last Reset), nothing changes: an armed timer stays armed, a
//    pending firing stays pending. Otherwise the timer is stopped, a firing that was not read is
//    discarded, and it is armed for d (a d in the past fires at once; nullopt leaves it unarmed).
//  - The firing is one value, the clock's time of firing, in Channel() (one slot). The owner
//    calls SetRead() after it took that value, so that a later Reset to the same deadline arms
//    the timer again.
//  - Stop() disarms it and clears its deadline; a firing already in Channel() stays there until
//    the next Reset().
// A firing from an earlier arming never shows up after Reset() or Stop() returned.
//
// Threading: a Timer belongs to one thread (its run loop): Reset, SetRead, Stop and Deadline are
// not synchronised with each other. Channel() may be waited on from that thread; the clock fires
// from its own thread. A Ticker's members are thread-safe.
// Ownership: the clock outlives the timer; destruction disarms it.

#include <memory>
#include <mutex>
#include <optional>

#include "base/chan.h"
#include "base/clock.h"
#include "base/time.h"

namespace base {

class Timer {
 public:
  explicit Timer(Clock& clock = RealClock());
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void Reset(std::optional<Time> deadline);
  void SetRead() { read_ = true; }
  void Stop();
  [[nodiscard]] std::optional<Time> Deadline() const { return deadline_; }
  // Receives the firing time.
  [[nodiscard]] Chan<Time>& Channel() { return state_->fired; }

 private:
  struct State {
    std::mutex mu;
    // Each arming has its own number; a clock function of an older arming fires nothing.
    uint64_t arming = 0;
    Chan<Time> fired{1};
  };
  // Invalidates the current arming and cancels its clock function.
  void Disarm();

  Clock& clock_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::optional<Clock::TimerId> clock_timer_;
  std::optional<Time> deadline_;
  bool read_ = false;
};

// Delivers the clock's time every `period` to Channel() (one slot: ticks the receiver is too slow
// for are dropped, as with any periodic timer).
class Ticker {
 public:
  // `period` must be positive.
  Ticker(Clock& clock, Duration period);
  explicit Ticker(Duration period) : Ticker(RealClock(), period) {}
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // No tick is delivered after Stop() returned.
  void Stop();
  [[nodiscard]] Chan<Time>& Channel() { return state_->ticks; }

 private:
  struct State {
    std::mutex mu;
    bool stopped = false;
    Clock::TimerId clock_timer = 0;
    Chan<Time> ticks{1};
  };
  static void Arm(Clock& clock, const std::shared_ptr<State>& state, Time when, Duration period);

  Clock& clock_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace base
