#pragma once

#include "base/context.h"
#include "internal/dataPlane/forwarding/data_plane.h"

namespace zerla::forwarding {

// The plane's link-monitoring task (PlaneTasks::LinkMonitoring): starts the rate recorder (on the
// node's peerstore latencies) and the link checker (on the node's ping) as tasks of the plane in
// its wait group, then runs the traffic accumulator until LinkStatusChan is closed.
void LinkMonitoring(DataPlane& dp, const base::Context& ctx);

}  // namespace zerla::forwarding
