#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "base/time.h"
#include "internal/logger/log_entery.h"

namespace zerla::logger {

// The bounded queue between the logging threads and the log shipper. A full queue holds a
// logging call back for at most `max_wait`; after that the entry is dropped and counted, so a
// stalled controller slows the agent's logging but can never stop it.
class LogQueue {
 public:
  LogQueue(size_t capacity, base::Duration max_wait);

  // False when the entry was dropped: the queue stayed full for `max_wait`, or it is closed.
  bool Push(LogEntery entry);
  // Blocks until an entry is there; nullopt once the queue is closed, even with entries left.
  [[nodiscard]] std::optional<LogEntery> Pop();
  // Wakes every waiter; later pushes drop their entry, later pops return nullopt.
  void Close();

  [[nodiscard]] uint64_t Dropped() const;
  [[nodiscard]] size_t Size() const;

 private:
  const size_t capacity_;
  const base::Duration max_wait_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<LogEntery> entries_;
  bool closed_ = false;
  uint64_t dropped_ = 0;
};

inline constexpr size_t kLogQueueCapacity = 100;
// Long enough to ride out one slow post, short enough that a dead tunnel cannot freeze a loop
// that logs.
inline constexpr base::Duration kLogQueueMaxWait = std::chrono::milliseconds(250);

// The process's queue, created on first use and never destroyed.
[[nodiscard]] LogQueue& ProcessLogQueue();

}  // namespace zerla::logger
