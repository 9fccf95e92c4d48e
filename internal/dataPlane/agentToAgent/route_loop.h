#pragma once

// The agent-to-agent route loop: for a node that its peers configure rather than the controller,
// it turns the stored route-to-exit setting of the node into the plane's live RouteToExit and
// RouteSubnetToExitList with their routes, and routes the LAN subnets that neighbours share,
// keeping the plane's next-hop tables in step with the shares. It leaves the resolver and the
// environment rules to the forwarding loop. Log entries carry fn "set_route".

#include <string>

#include "base/context.h"
#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/forwarding/plane_tasks.h"
#include "internal/dataPlane/forwarding/route_host.h"

namespace zerla::agentToAgent {

// One pass. Changes nothing while a centrally configured route to exit or LAN subnet (a stored
// neighbour whose "lan" holds a network) takes precedence, or when the WAN or its address is
// missing. Takes SetRouteToExitMux and then, released, SetSubnetRouteMux, within which the
// next-hop table's own lock is taken. `self_id` is the node's own peer ID text.
void SetRoutePass(forwarding::DataPlane& dp, forwarding::RouteHost& host,
                  const std::string& self_id);

// Every 5 s a pass, until `ctx` ends; then removes the routes of the stored exit subnets, the
// default route and the LAN-subnet routes. Its starter runs it through the plane's Go, which
// registers it with the plane's WG.
void SetRoute(forwarding::DataPlane& dp, forwarding::RouteHost& host, const std::string& self_id,
              const base::Context& ctx);

// SetRoute over the kernel's tables through the plane's TUN device, as the node's own peer; it
// returns at once on a plane without its device or node.
[[nodiscard]] forwarding::PlaneTask RouteLoopTask();

}  // namespace zerla::agentToAgent
