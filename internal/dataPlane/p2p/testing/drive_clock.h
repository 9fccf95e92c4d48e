#pragma once

// Moves a ManualClock on in small steps while code under test has more timers armed than it
// keeps when idle, so that its pauses pass at once while its tickers wait for the test. Real
// time is only the watchdog.

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/task.h"

namespace zerla::p2p::testing {

class ClockDriver {
 public:
  // Advances `clock` by `step` whenever more than `idle_timers` are pending; stops when dropped.
  explicit ClockDriver(base::ManualClock& clock, size_t idle_timers = 0,
                       base::Duration step = base::milliseconds(10));

 private:
  base::Task task_;
};

// Runs `fn` on a task under a ClockDriver that keeps no timer; false when fn had not returned
// after `watchdog` of real time.
[[nodiscard]] bool RunDriven(base::ManualClock& clock, const std::function<void()>& fn,
                             base::Duration watchdog = base::seconds(20));

}  // namespace zerla::p2p::testing
