/*
 * Wait turns a count of failures into a delay, and Run compares that delay with the time since the
 * last attempt to decide whether the action may run. The count and that time are all that is kept
 * between calls.
 */
#include "p2p-stack/p2p/host/basic/internal/backoff/backoff.h"

#include <algorithm>
#include <limits>

namespace p2p::internal::backoff {

base::Duration ExpBackoff::Wait(int failures) const {
  const base::Duration delay = Delay > base::Duration::zero() ? Delay : kDefaultDelay;
  const base::Duration cap = MaxDelay > base::Duration::zero() ? MaxDelay : kDefaultMaxDelay;
  if (failures <= 0) return base::Duration::zero();
  // Doubling stops at the cap, so no count of failures can overflow the product.
  base::Duration wait = delay;
  // With a delay of 100 ms, three failures double twice and give 400 ms.
  for (int i = 1; i < failures && wait < cap; ++i) {
    // Comparing with half the cap comes before the doubling, so the product cannot overflow.
    wait = wait > cap / 2 ? cap : wait * 2;
  }
  // Matters when the delay itself exceeds the cap and the loop never runs.
  return std::min(wait, cap);
}

std::pair<base::Result<void>, bool> ExpBackoff::Run(
    base::Clock& clock, const std::function<base::Result<void>()>& action) {
  const base::Time now = clock.Now();
  if (failures_ > 0 && now - lastRun_ < Wait(failures_)) return {base::Result<void>{}, false};
  // Taken before the action, so its running time counts towards the wait.
  lastRun_ = now;
  base::Result<void> result = action();
  if (result) {
    failures_ = 0;
  } else if (failures_ < std::numeric_limits<int>::max()) {
    ++failures_;
  }
  return {std::move(result), true};
}

}  // namespace p2p::internal::backoff
