#pragma once

// Runs `fn` on a task while moving `clock` on in `step`s whenever a timer is armed, so that code
// that pauses on the clock goes through its pauses at once. Real time is only the watchdog.

#include <functional>

#include "base/clock.h"

namespace zerla::p2p::testing {

// False when fn had not returned after `watchdog` of real time.
[[nodiscard]] bool RunDriven(base::ManualClock& clock, const std::function<void()>& fn,
                             base::Duration step = base::milliseconds(100),
                             base::Duration watchdog = base::seconds(20));

}  // namespace zerla::p2p::testing
