#pragma once

// The WAN watchdog: every 10 s it looks up the host's highest-priority WAN and its IPv4 address.
// A change of either restarts the data plane; five failed lookups in a row take the plane down
// until the next lookup succeeds; a restart asked for by the relay keep-alive
// (DataPlaneRestartRequested) is honoured at the next check. It changes the plane only through
// SetStatus, so its state is its own.

#include <functional>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace zerla::dataPlane {

struct WatchdogOptions {
  base::Clock* clock = &base::RealClock();
  // SetStatus and whether the current plane runs; the real ones when empty.
  std::function<base::Result<void>(std::string_view action, bool boot)> SetStatus{};
  std::function<bool()> Running{};
};

// Checks 10 s after it starts and every 10 s after the check before, until `ctx` ends.
void CheckHighestPriorityWANChange(const base::Context& ctx, WatchdogOptions options);
// The daemon's watchdog: never returns.
void CheckHighestPriorityWANChange();

}  // namespace zerla::dataPlane
