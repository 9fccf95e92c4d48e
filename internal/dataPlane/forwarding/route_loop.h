#pragma once

// The forwarding route loop (DataPlane::SetRoute and removeTunnelRoutes, declared with the
// plane): every 5 s it brings the tunnel's table in step with the plane's neighbours, its route
// to an exit node and the environment rules. Nothing of the routes is kept in memory: every pass
// derives them anew from the plane and the link records.

#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/forwarding/exit_route.h"
#include "internal/dataPlane/forwarding/plane_tasks.h"
#include "internal/dataPlane/forwarding/route_host.h"

namespace zerla::forwarding {

// One pass of the loop: skipped when the TUN link, the WAN or its address is missing. Takes
// SetRouteToExitMux and then, released, SetSubnetRouteMux.
void SetRoutePass(DataPlane& dp, RouteHost& host);

// Fills the route-loop seam of `tasks`: the loop over the kernel, through the plane's TUN.
void UseRouteLoop(PlaneTasks& tasks);

}  // namespace zerla::forwarding
