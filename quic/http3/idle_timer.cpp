#include "quic/http3/idle_timer.h"

#include <optional>

#include "base/sync.h"
#include "base/task.h"

namespace quic::http3 {

// Shared with the clock's function, which may run while the timer goes away.
struct idleTimer::state {
  base::Mutex mu;
  std::function<void()> onIdle;
  uint64_t arming = 0;
  std::optional<base::Clock::TimerId> scheduled;
  bool destroyed = false;
  std::unique_ptr<base::Task> runner;
};

idleTimer::idleTimer(base::Clock& clock, base::Duration timeout, std::function<void()> onIdle)
    : clock_(clock), timeout_(timeout), state_(std::make_shared<state>()) {
  state_->onIdle = std::move(onIdle);
}

idleTimer::~idleTimer() {
  std::unique_ptr<base::Task> runner;
  {
    std::lock_guard lock(state_->mu);
    state_->destroyed = true;
    ++state_->arming;
    if (state_->scheduled) clock_.Cancel(*state_->scheduled);
    runner = std::move(state_->runner);
  }
  // Joins onIdle outside the lock.
  runner.reset();
}

void idleTimer::Start() {
  std::lock_guard lock(state_->mu);
  if (state_->destroyed || state_->runner) return;
  if (state_->scheduled) clock_.Cancel(*state_->scheduled);
  const uint64_t arming = ++state_->arming;
  std::weak_ptr<state> weak = state_;
  state_->scheduled = clock_.Schedule(clock_.Now() + timeout_, [weak, arming] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->mu);
      // A later Start or Stop replaced this arming.
      if (s->arming != arming || s->destroyed || s->runner) return;
      s->scheduled.reset();
      // The clock's thread must not block: onIdle may wait for the connection's end.
      auto runner =
          base::Task::Start([fn = s->onIdle](const base::Context&) { fn(); }, {.name = "h3-idle"});
      if (runner) {
        s->runner = *std::move(runner);
        return;
      }
    }
    // No thread to spare: better a late clock than a connection that never idles out.
    s->onIdle();
  });
}

void idleTimer::Stop() {
  std::lock_guard lock(state_->mu);
  ++state_->arming;
  if (state_->scheduled) clock_.Cancel(*state_->scheduled);
  state_->scheduled.reset();
}

}  // namespace quic::http3
