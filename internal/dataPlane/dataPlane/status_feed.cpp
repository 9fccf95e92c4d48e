/*
 * Keeps the status hub's loop on a task it owns. Stop must end that task before it empties the
 * hub, and the destructor goes the same way.
 */
#include "internal/dataPlane/dataPlane/status_feed.h"

#include "internal/dataPlane/dataPlane/status_hub.h"

namespace zerla::dataPlane {

StatusFeed::StatusFeed(const base::Context& ctx)
    : loop_(std::make_unique<base::Task>(
          [](const base::Context& task_ctx) { RunStatusHub(StatusHub(), task_ctx); },
          base::TaskOptions{.name = "status-hub", .parent = ctx})) {}

StatusFeed::~StatusFeed() { Stop(); }

void StatusFeed::Stop() {
  // Null after the first Stop, so a later one leaves the hub's clients alone.
  if (!loop_) return;
  loop_->Cancel();
  loop_->Join();
  loop_.reset();
  // With the loop gone these act on the hub at once.
  p2p::WebSocketBroadcast& hub = StatusHub();
  for (const p2p::WebSocketBroadcast::Client& client : hub.Clients()) {
    hub.RemoveClient(client);
    client->Close();
  }
}

}  // namespace zerla::dataPlane
