#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/time.h"

namespace quic::http3 {

// Runs `onIdle` once the timer, while started, has run its whole timeout. `onIdle` may block: it
// runs on a task of its own, which the destructor joins. Start and Stop are thread-safe and never
// block; the clock outlives the timer.
class idleTimer {
 public:
  idleTimer(base::Clock& clock, base::Duration timeout, std::function<void()> onIdle);
  ~idleTimer();
  idleTimer(const idleTimer&) = delete;
  idleTimer& operator=(const idleTimer&) = delete;

  // (Re)arms it for the full timeout from now.
  void Start();
  void Stop();

 private:
  struct state;
  base::Clock& clock_;
  base::Duration timeout_;
  std::shared_ptr<state> state_;
};

}  // namespace quic::http3
