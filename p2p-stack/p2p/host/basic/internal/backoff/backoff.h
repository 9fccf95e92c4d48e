#pragma once

// ExpBackoff: paces an action that keeps failing. After n consecutive failures the next attempt
// waits Delay * 2^(n-1), capped at MaxDelay, since the last one; a success resets the count.
// Threading: not synchronised; the owner serialises its calls (the host does so under its lock).

#include <functional>
#include <utility>

#include "base/clock.h"
#include "base/result.h"
#include "base/time.h"

namespace p2p::internal::backoff {

inline constexpr base::Duration kDefaultDelay = base::milliseconds(100);
inline constexpr base::Duration kDefaultMaxDelay = base::seconds(60);

class ExpBackoff {
 public:
  // 0: kDefaultDelay.
  base::Duration Delay{};
  // 0: kDefaultMaxDelay.
  base::Duration MaxDelay{};

  // Runs `action` unless the wait after the last failure has not passed on `clock`. Returns the
  // action's result and whether it ran; a skipped action counts as a success that did not run.
  std::pair<base::Result<void>, bool> Run(base::Clock& clock,
                                          const std::function<base::Result<void>()>& action);

  // The wait after `failures` consecutive failures; never beyond MaxDelay, however many.
  [[nodiscard]] base::Duration Wait(int failures) const;

 private:
  int failures_ = 0;
  base::Time lastRun_{};
};

}  // namespace p2p::internal::backoff
