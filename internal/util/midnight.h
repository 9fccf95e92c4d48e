#pragma once

#include <chrono>

#include "base/clock.h"
#include "base/time.h"

namespace zerla::util {

// The time from `now` to the next local midnight: 00:00:00 of the calendar day that `now` plus
// 24 hours falls on, in the local zone. Around a clock change that is not always 24 hours after
// the last one.
[[nodiscard]] base::Duration GetTimeUntilNextMidnight(
    base::WallTime now = base::RealClock().WallNow());

}  // namespace zerla::util
