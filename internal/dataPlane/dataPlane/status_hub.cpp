/*
 * Turns status-changed signals into JSON reports for the clients of a broadcast hub. The receiver
 * task pops a signal, builds a report with GetStatus and offers its text to the hub's loop, which
 * runs beside it on the thread that called RunStatusHub.
 */
#include "internal/dataPlane/dataPlane/status_hub.h"

#include <string>

#include "base/sync.h"
#include "base/task.h"
#include "internal/dataPlane/forwarding/notification.h"
#include "internal/logger/logger.h"

namespace zerla::dataPlane {

namespace {

// A report that cannot be encoded (text that is no UTF-8, from the store or a peer) still tells
// the clients that something changed.
std::string Encode(const StatusOutput& report) {
  try {
    return nlohmann::ordered_json(report).dump();
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}

}  // namespace

p2p::WebSocketBroadcast& StatusHub() {
  // The pointer is never deleted, so no destructor runs at process exit under a task that still
  // uses the hub.
  static auto* hub = new p2p::WebSocketBroadcast();
  return *hub;
}

void SendStatus(p2p::WebSocketBroadcast& hub, const StatusOutput& report) {
  if (!hub.Offer(Encode(report))) return;
  logger::WithFields({{"module", "dataplane"}, {"fn", "send_status_websocket"}})
      .Debug("Broadcasted status update to {} clients", hub.Clients().size());
}

void getStatusWebSocket(p2p::WebSocketBroadcast& hub, const base::Context& ctx) {
  const auto log = logger::WithFields({{"module", "dataplane"}, {"fn", "get_status_websocket"}});
  while (forwarding::StatusChangedChan().Pop(ctx)) {
    log.Debug("Received status update signal");
    SendStatus(hub, GetStatus());
  }
}

void RunStatusHub(p2p::WebSocketBroadcast& hub, const base::Context& ctx) {
  // Declared before the loop runs, so the loop has a source of reports; its destructor ends it
  // after Run returns.
  base::Task receiver([&hub](const base::Context& task_ctx) { getStatusWebSocket(hub, task_ctx); },
                      {.name = "status-feed", .parent = ctx});
  base::WaitGroup loop;
  hub.Run(ctx, loop);
}

}  // namespace zerla::dataPlane
