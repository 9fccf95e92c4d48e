#include "internal/dataPlane/forwarding/token_bucket.h"

#include <algorithm>
#include <chrono>

namespace zerla::forwarding {

TokenBucket::TokenBucket(base::Clock& clock, int64_t rate, int64_t depth)
    : clock_(clock),
      rate_(rate),
      depth_(depth),
      tokens_(static_cast<double>(depth)),
      at_(clock.Now()) {}

void TokenBucket::Refill(base::Time now) {
  if (now <= at_) return;
  double seconds = std::chrono::duration<double>(now - at_).count();
  tokens_ = std::min(static_cast<double>(depth_), tokens_ + seconds * static_cast<double>(rate_));
  at_ = now;
}

bool TokenBucket::Wait(int64_t n) {
  if (n > depth_ || rate_ <= 0) return n <= 0;
  Refill(clock_.Now());
  // The tokens are taken now and the debt paid by waiting, so packets keep their order and the
  // rate holds on average.
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return true;
  auto wait = std::chrono::ceil<base::Duration>(
      std::chrono::duration<double>(-tokens_ / static_cast<double>(rate_)));
  base::Time until = at_ + std::max(wait, base::Duration(1));
  while (clock_.Now() < until) never_raised_.WaitUntil(clock_, until);
  return true;
}

}  // namespace zerla::forwarding
