#pragma once

// The daemon's share of the status feed, started once before the data plane is first enabled.

#include <memory>

#include "base/result.h"
#include "internal/dataPlane/dataPlane/status_routes.h"

namespace zerla::dataPlane {

// Starts the status hub's Run (with its receiver of the status-changed notification) for the
// life of the process, once however often it is called, and a RouteServer of the two WebSocket
// routes on 127.0.0.1:`port` (0: a port the system picks, see Port()). The caller owns the
// server; dropping it closes the routes, not the hub.
[[nodiscard]] base::Result<std::unique_ptr<RouteServer>> StartStatusFeed(int port);

}  // namespace zerla::dataPlane
