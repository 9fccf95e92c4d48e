#pragma once

#include "base/context.h"
#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/forwarding/link_checker.h"
#include "internal/dataPlane/forwarding/plane_tasks.h"

namespace zerla::forwarding {

// Fills the LinkMonitoring slot: the task starts the rate recorder (on the node's peerstore
// latencies) and the link checker (on the node's ping, ending hole punches on `feed`) as tasks
// of the plane in its wait group, then runs the traffic accumulator until LinkStatusChan is
// closed. In production `feed` is the hole-punch hub's Send; empty, nothing is sent.
void UseLinkMonitoring(PlaneTasks& tasks, HolePunchFeed feed);

}  // namespace zerla::forwarding
