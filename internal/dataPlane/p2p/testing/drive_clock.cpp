#include "internal/dataPlane/p2p/testing/drive_clock.h"

#include "base/task.h"

namespace zerla::p2p::testing {

bool RunDriven(base::ManualClock& clock, const std::function<void()>& fn, base::Duration step,
               base::Duration watchdog) {
  base::Task task([&](const base::Context&) { fn(); });
  for (base::Duration waited{}; waited < watchdog; waited += base::milliseconds(1)) {
    if (task.WaitFor(base::milliseconds(1))) return true;
    if (clock.PendingTimers() > 0) clock.Advance(step);
  }
  return task.WaitFor(base::Duration::zero());
}

}  // namespace zerla::p2p::testing
