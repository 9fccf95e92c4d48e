#pragma once

// The control plane's WAN watcher (internal/network/wan_watchdog.h) with its texts, the restart
// flag of its relay keep-alive and its SetStatus.

#include "base/context.h"
#include "internal/network/wan_watchdog.h"

namespace zerla::controlPlane {

// The watcher's options for the control plane.
[[nodiscard]] network::WanWatchdogOptions WanWatcher();

// The daemon's watcher: never returns.
void CheckHighestPriorityWANChange();

}  // namespace zerla::controlPlane
