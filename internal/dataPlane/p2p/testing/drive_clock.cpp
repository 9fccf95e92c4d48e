/*
 * Polls a manual clock from a background task and advances it while the code under test waits on
 * it.
 */
#include "internal/dataPlane/p2p/testing/drive_clock.h"

#include "base/select.h"

namespace zerla::p2p::testing {

ClockDriver::ClockDriver(base::ManualClock& clock, size_t idle_timers, base::Duration step)
    : task_([&clock, idle_timers, step](const base::Context& ctx) {
        // Polls on real time: the clock it drives cannot wake it.
        while (base::Select(ctx)
                   .OnDeadline(base::RealClock().Now() + base::milliseconds(1), [] {})
                   .Wait()) {
          // With idle_timers = 1, a lone ticker leaves the clock still, while a second timer moves
          // it one step per poll.
          if (clock.PendingTimers() > idle_timers) clock.Advance(step);
        }
      }) {}

bool RunDriven(base::ManualClock& clock, const std::function<void()>& fn, base::Duration watchdog) {
  // Declared before the task and so dropped after it: the clock is still driven while the task
  // ends.
  ClockDriver driver(clock);
  base::Task task([&](const base::Context&) { fn(); });
  return task.WaitFor(watchdog);
}

}  // namespace zerla::p2p::testing
