#pragma once

// The data-plane status feed as its owner (the daemon) runs it: the status hub's loop with its
// receiver of the status-changed notification, from start to Stop. The hub and its clients
// stay with the process, so a client registered while the feed is stopped gets reports once it
// runs again. The WebSocket routes that register clients are served apart (RouteServer, or the
// management API).
// Threading: Stop and the destructor from the owner only. While the feed is stopped nothing
// receives the status-changed notification, and the plane's commands block on their second
// signal: stop the feed after the last enable or disable.

#include <memory>

#include "base/context.h"
#include "base/task.h"

namespace zerla::dataPlane {

class StatusFeed {
 public:
  // Starts the loop of StatusHub() and its receiver under `ctx`: ending `ctx` ends them too.
  explicit StatusFeed(const base::Context& ctx);
  // Stops the feed.
  ~StatusFeed();
  StatusFeed(const StatusFeed&) = delete;
  StatusFeed& operator=(const StatusFeed&) = delete;

  // Cancels and joins the hub's loop and the receiver, then closes every client still
  // registered, whose handler then returns. Idempotent.
  void Stop();

 private:
  std::unique_ptr<base::Task> loop_;
};

}  // namespace zerla::dataPlane
