#pragma once

#include <vector>

#include "internal/logger/log_entery.h"
#include "internal/logger/log_queue.h"
#include "internal/logger/logger.h"

namespace zerla::logger {

// Hands every entry of levels panic to info to the log shipper through `queue`, which must
// outlive the hook. The fields "Program" and "Function" fill the entry's program and function
// when they are text and are otherwise left out; every other field is appended to the message
// as ", key: value". Entries logged by the shipper thread itself skip the queue: a full queue
// would otherwise wait on the only thread that empties it.
class ControllerHook final : public Hook {
 public:
  explicit ControllerHook(LogQueue& queue) : queue_(queue) {}
  [[nodiscard]] std::vector<Level> Levels() const override;
  void Fire(const Entry& entry) override;

  // The entry as shipped, stamped `now`.
  [[nodiscard]] static LogEntery MakeLogEntery(const Entry& entry, base::WallTime now);

 private:
  LogQueue& queue_;
};

}  // namespace zerla::logger
