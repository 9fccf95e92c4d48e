#pragma once

#include <functional>

#include "base/task.h"
#include "internal/logger/log_entery.h"
#include "internal/logger/log_queue.h"

namespace zerla::logger {

// The one thread that takes entries from a log queue and sends each alone, in order. `queue`
// must outlive the shipper. Destruction stops the thread after the send in progress (if any)
// returns; entries still queued stay in the queue.
class LogShipper {
 public:
  using Send = std::function<void(const LogEntery&)>;
  LogShipper(LogQueue& queue, Send send);

 private:
  void Run(const base::Context& ctx);

  LogQueue& queue_;
  Send send_;
  base::Task task_;  // last: it starts running at once and is stopped first
};

// True on a shipper's thread: what it logs, directly or through the HTTP client and the
// tunnel, is written to the log but not shipped.
[[nodiscard]] bool IsShipperThread();

}  // namespace zerla::logger
