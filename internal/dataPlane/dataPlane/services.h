#pragma once

// Wires the data-plane lifecycle into the rest of the daemon.

#include <functional>

#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/forwarding/plane_tasks.h"
#include "internal/dataPlane/p2p/create_node.h"

namespace zerla::dataPlane {

// The plane's options with every part that exists filled in: schedulers, route loop, link
// monitoring, the agent-to-agent module, the hole-punch event hub, discovery, the relay
// keep-alive, UDP hole punching through relays, exit-node masquerade and LAN policy at start-up.
// `create_node` builds the plane's node (tests bring their own); `clock` times every wait of the
// plane and outlives it.
[[nodiscard]] forwarding::DataPlaneOptions PlaneOptions(
    std::function<base::Result<void>(forwarding::DataPlane&, int port)> create_node =
        p2p::CreateNodeStep(),
    base::Clock& clock = base::RealClock());

// The lifecycle's options over PlaneOptions: new planes built with them, and the portal, port
// forwarding and access list turned off by Disable.
[[nodiscard]] LifecycleOptions ProductionLifecycle(forwarding::DataPlaneOptions plane_options);

// Makes the event socket's "DP-" events reach SetStatus, CurrentDataPlane and the control plane
// of internal/controller, keeping the service status installed.
void UseDataPlaneEventServices();

}  // namespace zerla::dataPlane
