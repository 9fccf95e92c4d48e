#pragma once

// The data plane's WAN watchdog (internal/network/wan_watchdog.h) with its texts, the restart
// flag of its relay keep-alive and its SetStatus.

#include <functional>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "internal/network/wan_watchdog.h"

namespace zerla::dataPlane {

struct WatchdogOptions {
  base::Clock* clock = &base::RealClock();
  // SetStatus and whether the current plane runs; the real ones when empty.
  std::function<base::Result<void>(std::string_view action, bool boot)> SetStatus{};
  std::function<bool()> Running{};
};

// The watchdog's options for the data plane.
[[nodiscard]] network::WanWatchdogOptions WanWatchdog(WatchdogOptions options = {});

// Checks 10 s after it starts and every 10 s after the check before, until `ctx` ends.
void CheckHighestPriorityWANChange(const base::Context& ctx, WatchdogOptions options);
// The daemon's watchdog: never returns.
void CheckHighestPriorityWANChange();

}  // namespace zerla::dataPlane
