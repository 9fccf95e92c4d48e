#pragma once

// The data-plane status feed: on every status-changed signal a fresh report goes to every client
// of the status hub. The hub and its clients outlive every data-plane restart.
// Threading: all thread-safe. SendStatus blocks for at most 100 ms; getStatusWebSocket and
// RunStatusHub until `ctx` is done (for the daemon: until its StatusFeed stops).

#include "base/context.h"
#include "internal/dataPlane/dataPlane/status.h"
#include "internal/dataPlane/p2p/websocket_broadcast.h"

namespace zerla::dataPlane {

// The process-wide status hub: made on first use, never destroyed.
[[nodiscard]] p2p::WebSocketBroadcast& StatusHub();

// Encodes `report` (an encoding failure sends an empty message) and offers it to `hub`'s loop,
// which drops it unless taken within 100 ms.
void SendStatus(p2p::WebSocketBroadcast& hub, const StatusOutput& report);

// The one receiver of the status-changed notification: for each signal, GetStatus to `hub`.
void getStatusWebSocket(p2p::WebSocketBroadcast& hub, const base::Context& ctx);

// The hub's Run: getStatusWebSocket on a task of its own beside `hub`'s loop.
void RunStatusHub(p2p::WebSocketBroadcast& hub, const base::Context& ctx);

}  // namespace zerla::dataPlane
