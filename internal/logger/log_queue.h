#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "internal/logger/log_entery.h"

namespace zerla::logger {

// The bounded queue between the logging threads and the log shipper. A full queue holds a
// logging call back for at most `max_wait`; after that the entry is dropped and counted, so a
// stalled controller slows the agent's logging but can never stop it. Thread-safe.
class LogQueue {
 public:
  LogQueue(size_t capacity, base::Duration max_wait, base::Clock& clock = base::RealClock());

  // False when the entry was dropped: the queue stayed full for `max_wait`, or it is closed.
  bool Push(LogEntery entry);
  // Blocks for the oldest entry; base::kChanClosed once closed and drained; ctx's cause once
  // ctx is done first.
  [[nodiscard]] base::Result<LogEntery> Pop(const base::Context& ctx);
  // Later pushes drop their entry; what is queued can still be taken.
  void Close() { entries_.Close(); }

  [[nodiscard]] uint64_t Dropped() const { return dropped_.load(); }
  [[nodiscard]] size_t Size() const { return entries_.Size(); }

 private:
  base::Chan<LogEntery> entries_;
  const base::Duration max_wait_;
  base::Clock& clock_;
  std::atomic<uint64_t> dropped_ = 0;
};

inline constexpr size_t kLogQueueCapacity = 100;
// Long enough to ride out a short stall of the shipper, short enough that a dead tunnel cannot
// freeze a loop that logs.
inline constexpr base::Duration kLogQueueMaxWait = std::chrono::milliseconds(250);

// The process's queue, created on first use and never destroyed.
[[nodiscard]] LogQueue& ProcessLogQueue();

}  // namespace zerla::logger
