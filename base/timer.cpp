#include "base/timer.h"

namespace base {

Timer::Timer(Clock& clock) : clock_(clock) {}

Timer::~Timer() { Stop(); }

void Timer::Reset(std::optional<Time> deadline) {
  if (deadline == deadline_ && !read_) return;
  Disarm();
  read_ = false;
  deadline_ = deadline;
  if (!deadline) return;
  std::lock_guard lock(state_->mu);
  if (*deadline <= clock_.Now()) {
    state_->fired.TryPush(clock_.Now());
    return;
  }
  std::weak_ptr<State> weak = state_;
  uint64_t arming = state_->arming;
  Clock& clock = clock_;
  clock_timer_ = clock_.Schedule(*deadline, [weak, arming, &clock] {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard lock(state->mu);
    if (state->arming == arming) state->fired.TryPush(clock.Now());
  });
  // A clock moved past the deadline by another thread while the timer was being armed (a test
  // clock) would leave it waiting for a later move: it fires now instead.
  if (*deadline <= clock_.Now() && clock_.Cancel(*clock_timer_)) {
    clock_timer_.reset();
    state_->fired.TryPush(clock_.Now());
  }
}

void Timer::Stop() {
  {
    std::lock_guard lock(state_->mu);
    ++state_->arming;
  }
  if (clock_timer_) clock_.Cancel(*clock_timer_);
  clock_timer_.reset();
  // A stopped timer has no deadline, so a later Reset to the old one arms it again.
  deadline_.reset();
}

void Timer::Disarm() {
  Stop();
  std::lock_guard lock(state_->mu);
  (void)state_->fired.TryPop();
}

Ticker::Ticker(Clock& clock, Duration period) : clock_(clock) {
  Arm(clock_, state_, clock_.Now() + period, period);
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  Clock::TimerId id = 0;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    id = state_->clock_timer;
  }
  clock_.Cancel(id);
}

void Ticker::Arm(Clock& clock, const std::shared_ptr<State>& state, Time when, Duration period) {
  std::weak_ptr<State> weak = state;
  Clock::TimerId id = clock.Schedule(when, [weak, &clock, when, period] {
    auto state = weak.lock();
    if (!state) return;
    {
      std::lock_guard lock(state->mu);
      if (state->stopped) return;
      state->ticks.TryPush(clock.Now());
    }
    // A receiver or clock that fell behind gets the next tick on the grid, not a burst.
    Time next = when + period;
    Time now = clock.Now();
    if (next <= now) next += ((now - next) / period + 1) * period;
    Arm(clock, state, next, period);
  });
  bool stopped = false;
  {
    std::lock_guard lock(state->mu);
    stopped = state->stopped;
    // A tick that fired before Schedule() returned may have stored a newer id already.
    if (!stopped && id > state->clock_timer) state->clock_timer = id;
  }
  if (stopped) clock.Cancel(id);
}

}  // namespace base
