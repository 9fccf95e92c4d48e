#pragma once

// One neighbour's armed link expiry, as PeerToTimer files it: a task of the plane that waits for
// the expiry time and then checks the store again. The task belongs to the plane, so a timer
// ends with its plane and never outlives what it touches; the next plane's join arms it again.
// Threading: Stop and Finished are thread-safe.

#include <memory>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/event.h"

namespace zerla::forwarding {

class LinkTimer {
 public:
  LinkTimer() = default;
  LinkTimer(base::CancelFunc stop, std::shared_ptr<const base::Event> finished)
      : stop_(std::move(stop)), finished_(std::move(finished)) {}

  // Ends the wait; a check that has begun runs to its end.
  void Stop() const {
    if (stop_) (*stop_)();
  }
  // The task has ended: stopped, or fired and checked.
  [[nodiscard]] bool Finished() const { return !finished_ || finished_->IsFired(); }
  // Waits at most `real_timeout` of real time for the end (a watchdog).
  [[nodiscard]] bool WaitFor(base::Duration real_timeout) const {
    return !finished_ || finished_->WaitFor(real_timeout);
  }

 private:
  std::optional<base::CancelFunc> stop_;
  std::shared_ptr<const base::Event> finished_;
};

}  // namespace zerla::forwarding
