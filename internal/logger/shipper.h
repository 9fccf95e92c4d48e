#pragma once

#include <functional>
#include <thread>

#include "internal/logger/log_entery.h"
#include "internal/logger/log_queue.h"

namespace zerla::logger {

// The one thread that takes entries from a log queue and sends each alone, in order. `queue`
// must outlive the shipper. Destruction closes the queue and joins the thread, after the send
// in progress (if any) returns.
class LogShipper {
 public:
  using Send = std::function<void(const LogEntery&)>;
  LogShipper(LogQueue& queue, Send send);
  LogShipper(const LogShipper&) = delete;
  LogShipper& operator=(const LogShipper&) = delete;
  ~LogShipper();

 private:
  void Run();

  LogQueue& queue_;
  Send send_;
  std::thread thread_;
};

// True on a shipper's thread: what it logs, directly or through the HTTP client and the
// tunnel, is written to the log but not shipped.
[[nodiscard]] bool IsShipperThread();

}  // namespace zerla::logger
