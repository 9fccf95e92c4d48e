#pragma once

// The WAN watchdog of a plane: every 10 s it looks up the host's highest-priority WAN and its
// IPv4 address. A change of either restarts the plane; five failed lookups in a row take the
// plane down until the next lookup succeeds; a restart asked for through the plane's flag (by
// its relay keep-alive) is honoured at the next check. It changes the plane only through
// SetStatus, so its state is its own. Ticks while the plane is stopped by someone else are
// skipped, the flag included.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"

namespace zerla::network {

struct WanWatchdogOptions {
  base::Clock* clock = &base::RealClock();
  // The plane's command ("enable" or "disable") and whether its current instance runs.
  std::function<void(std::string_view command)> SetStatus;
  std::function<bool()> Running;
  // Taken (swapped to 0) when it reads 1.
  std::atomic<uint32_t>* RestartRequested = nullptr;
  std::string Module;    // the "module" field of every entry
  std::string Plane;     // the plane's name in the texts: "restarting <plane> due to …"
  std::string CheckFn;   // the "fn" of the restart-request entry
  std::string DetectFn;  // the "fn" of the lookup entries
};

// Checks 10 s after it starts and every 10 s after the check before, until `ctx` ends.
void CheckHighestPriorityWANChange(const base::Context& ctx, WanWatchdogOptions options);

}  // namespace zerla::network
