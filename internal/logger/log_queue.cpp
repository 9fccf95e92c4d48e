#include "internal/logger/log_queue.h"

namespace zerla::logger {

LogQueue::LogQueue(size_t capacity, base::Duration max_wait)
    : capacity_(capacity), max_wait_(max_wait) {}

bool LogQueue::Push(LogEntery entry) {
  std::unique_lock lock(mu_);
  bool room =
      not_full_.wait_for(lock, max_wait_, [&] { return closed_ || entries_.size() < capacity_; });
  if (!room || closed_) {
    ++dropped_;
    return false;
  }
  entries_.push_back(std::move(entry));
  not_empty_.notify_one();
  return true;
}

std::optional<LogEntery> LogQueue::Pop() {
  std::unique_lock lock(mu_);
  not_empty_.wait(lock, [&] { return closed_ || !entries_.empty(); });
  if (closed_) return std::nullopt;
  LogEntery entry = std::move(entries_.front());
  entries_.pop_front();
  not_full_.notify_one();
  return entry;
}

void LogQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  not_empty_.notify_all();
  not_full_.notify_all();
}

uint64_t LogQueue::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

size_t LogQueue::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

LogQueue& ProcessLogQueue() {
  static LogQueue* queue = new LogQueue(kLogQueueCapacity, kLogQueueMaxWait);
  return *queue;
}

}  // namespace zerla::logger
