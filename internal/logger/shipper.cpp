/*
 * Runs the thread that drains a log queue into a send function, and marks that thread so that
 * logging done while sending can be told apart and kept out of the queue.
 */
#include "internal/logger/shipper.h"

namespace zerla::logger {
namespace {

thread_local bool t_shipper_thread = false;

base::TaskOptions ShipperTaskOptions() {
  base::TaskOptions options;
  options.name = "log-shipper";
  return options;
}

}  // namespace

bool IsShipperThread() { return t_shipper_thread; }

LogShipper::LogShipper(LogQueue& queue, Send send)
    : queue_(queue),
      send_(std::move(send)),
      task_([this](const base::Context& ctx) { Run(ctx); }, ShipperTaskOptions()) {}

void LogShipper::Run(const base::Context& ctx) {
  // Set before the first send, since a send may itself log.
  t_shipper_thread = true;
  while (auto entry = queue_.Pop(ctx)) send_(*entry);
}

}  // namespace zerla::logger
