#pragma once

// Dropping the stored settings of nodes that are no longer neighbours, with the tunnel routes
// that came from them.

#include <string>

#include "base/result.h"
#include "internal/dataPlane/forwarding/data_plane.h"

namespace zerla::agentToAgent {

// Removes `peer_id`'s device info and exit-node mode; then, under SetRouteToExitMux, the routes
// of its subnets when its route to exit is on, and that setting; then, under SetSubnetRouteMux
// (the two locks one after the other, never both), the routes of its shared LAN subnets and its
// sharing. Nothing for `own_id`. Failures are ignored: what is left goes with the next clean-up.
// Routes are left alone while the plane has no TUN device.
void RemoveAgentToAgentData(forwarding::DataPlane& dp, const std::string& own_id,
                            const std::string& peer_id);

// RemoveAgentToAgentData for every node that has stored settings but no link in the plane's
// link table. Fails, removing nothing, when a stored list cannot be read.
[[nodiscard]] base::Result<void> CleanupAgentToAgentData(forwarding::DataPlane& dp,
                                                         const std::string& own_id);

}  // namespace zerla::agentToAgent
