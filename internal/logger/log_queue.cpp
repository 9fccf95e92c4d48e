#include "internal/logger/log_queue.h"

namespace zerla::logger {

LogQueue::LogQueue(size_t capacity, base::Duration max_wait, base::Clock& clock)
    : entries_(capacity), max_wait_(max_wait), clock_(clock) {}

bool LogQueue::Push(LogEntery entry) {
  // Almost always there is room: no deadline to arm then. TryPush drops what it cannot queue,
  // hence the copy.
  if (entries_.TryPush(entry)) return true;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), max_wait_, clock_);
  if (entries_.Push(ctx, std::move(entry))) return true;
  ++dropped_;
  return false;
}

base::Result<LogEntery> LogQueue::Pop(const base::Context& ctx) { return entries_.Pop(ctx); }

LogQueue& ProcessLogQueue() {
  static LogQueue* queue = new LogQueue(kLogQueueCapacity, kLogQueueMaxWait);
  return *queue;
}

}  // namespace zerla::logger
