/*
 * Connects the shared WAN watchdog to the control plane: commands go through SetStatus, the
 * running state comes from the current plane, and the restart flag is the process-wide one.
 */
#include "internal/controller/controlPlane/controlPlane/wan_watcher.h"

#include "internal/controller/controlPlane/controlPlane/service.h"
#include "internal/controller/controlPlane/p2p/tasks.h"

namespace zerla::controlPlane {

network::WanWatchdogOptions WanWatcher() {
  return {.clock = &base::RealClock(),
          .SetStatus = [](std::string_view command) { (void)SetStatus(command); },
          .Running =
              [] {
                // The local shared pointer keeps the plane alive while Status is read; no plane
                // counts as not running.
                auto plane = Current();
                return plane && plane->Status;
              },
          .RestartRequested = &p2p::ControlPlaneRestartRequested,
          .Module = "controlplane",
          .Plane = "controlplane",
          .CheckFn = "check_highest_priority_wan_change",
          .DetectFn = "check_highest_priority_wan_change"};
}

void CheckHighestPriorityWANChange() {
  network::CheckHighestPriorityWANChange(base::Background(), WanWatcher());
}

}  // namespace zerla::controlPlane
