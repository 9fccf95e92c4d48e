/*
 * Fits the network module's WAN watchdog to the data plane: WanWatchdog fills in the real status
 * functions where the caller gave none, and CheckHighestPriorityWANChange runs the check loop with
 * them on the calling thread.
 */
#include "internal/dataPlane/dataPlane/watchdog.h"

#include <utility>

#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/dataPlane/p2p/relay_state.h"

namespace zerla::dataPlane {

network::WanWatchdogOptions WanWatchdog(WatchdogOptions options) {
  auto set_status = options.SetStatus ? std::move(options.SetStatus) : SetStatus;
  auto running = options.Running ? std::move(options.Running) : [] {
    // With no current plane the answer is false, the same as for a stopped one.
    auto dp = CurrentDataPlane();
    return dp && dp->NodeStatus;
  };
  // The result of a status change is dropped, so the watchdog never learns that one failed.
  return {.clock = options.clock,
          .SetStatus = [set_status = std::move(set_status)](
                           std::string_view command) { (void)set_status(command, false); },
          .Running = std::move(running),
          .RestartRequested = &p2p::DataPlaneRestartRequested,
          .Module = "dataplane",
          .Plane = "dataplane",
          .CheckFn = "check_highest_priority_wan_change",
          .DetectFn = "detect highest priority wan change"};
}

void CheckHighestPriorityWANChange(const base::Context& ctx, WatchdogOptions options) {
  network::CheckHighestPriorityWANChange(ctx, WanWatchdog(std::move(options)));
}

void CheckHighestPriorityWANChange() { CheckHighestPriorityWANChange(base::Background(), {}); }

}  // namespace zerla::dataPlane
