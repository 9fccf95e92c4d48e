#pragma once

// A token bucket in bytes: `rate` tokens a second up to `depth`, full when made. Wait(n) takes n
// tokens, first waiting on the clock until they have accrued; the wait cannot be cut short.
// Threading: one waiter at a time (a neighbour's packet task owns its bucket).
// Ownership: `clock` outlives the bucket.

#include <cstdint>

#include "base/clock.h"
#include "base/signal.h"

namespace zerla::forwarding {

class TokenBucket {
 public:
  TokenBucket(base::Clock& clock, int64_t rate, int64_t depth);

  // False, taking nothing, when n exceeds the depth: no wait could grant it.
  bool Wait(int64_t n);

 private:
  void Refill(base::Time now);

  base::Clock& clock_;
  const int64_t rate_;
  const int64_t depth_;
  // Tokens as of `at_`; below zero while a wait pays for tokens taken ahead.
  double tokens_;
  base::Time at_;
  base::Signal never_raised_;  // Signal::WaitUntil is the clock-aware sleep
};

}  // namespace zerla::forwarding
