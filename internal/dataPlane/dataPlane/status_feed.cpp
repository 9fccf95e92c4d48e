#include "internal/dataPlane/dataPlane/status_feed.h"

#include <mutex>

#include "base/task.h"
#include "internal/dataPlane/dataPlane/status_hub.h"

namespace zerla::dataPlane {

base::Result<std::unique_ptr<RouteServer>> StartStatusFeed(int port) {
  static std::once_flag started;
  std::call_once(started, [] {
    // Owned by the process: the hub and its clients outlive every data-plane restart.
    static auto* hub_task =
        new base::Task([](const base::Context&) { RunStatusHub(StatusHub(), base::Background()); },
                       {.name = "status-hub"});
    (void)hub_task;
  });
  return RouteServer::Listen(port);
}

}  // namespace zerla::dataPlane
