#pragma once

// A periodic tick whose next firing is armed only after the owner has done the work of the last
// one. Ticks stay on the grid of the first one and those the owner was too slow for are skipped,
// as with any ticker; because nothing is armed while the work runs, a test on a ManualClock sees
// through AwaitTimers that a tick's work is finished.
// Threading: one owner thread (its task). Ownership: the clock outlives it.

#include "base/clock.h"
#include "base/time.h"
#include "base/timer.h"

namespace p2p::connmgr {

class rearmedTicker {
 public:
  // Arms the first tick one period from now; `period` must be positive.
  rearmedTicker(base::Clock& clock, base::Duration period);

  // Fires at each tick; the owner takes the firing through a Select and then calls Rearm().
  [[nodiscard]] base::Timer& Timer() { return timer_; }
  // Arms the first grid point after now.
  void Rearm();

 private:
  base::Clock& clock_;
  const base::Duration period_;
  base::Time next_;
  base::Timer timer_;
};

}  // namespace p2p::connmgr
