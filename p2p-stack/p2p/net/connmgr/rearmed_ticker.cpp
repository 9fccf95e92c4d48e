/*
 * Sets timer deadlines on a fixed grid, passing over those already missed.
 */
#include "p2p-stack/p2p/net/connmgr/rearmed_ticker.h"

namespace p2p::connmgr {

rearmedTicker::rearmedTicker(base::Clock& clock, base::Duration period)
    : clock_(clock), period_(period), next_(clock.Now() + period), timer_(clock) {
  timer_.Reset(next_);
}

void rearmedTicker::Rearm() {
  timer_.SetRead();
  const base::Time now = clock_.Now();
  // With a 60 s period, next_ at 60 and now at 185, 125 / 60 + 1 = 3 periods lead to 240.
  if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
  timer_.Reset(next_);
}

}  // namespace p2p::connmgr
