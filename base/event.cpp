/*
 * Sets a one-time flag under a mutex, then finishes the parked waiters and runs the registered
 * callbacks. Attempt tests the flag and parks under that same mutex, so a firing cannot slip in
 * between and be missed.
 */
#include "base/event.h"

#include <array>

#include "base/context.h"

namespace base {

void Event::Fire() {
  std::vector<std::function<void()>> on_fire;
  {
    // Declared before the lock, so it is destroyed after the mutex is released.
    DeferredWakes wakes;
    std::lock_guard lock(mu_);
    if (fired_.load(std::memory_order_relaxed)) return;
    fired_.store(true, std::memory_order_release);
    for (ParkedEntry& entry : waiters_) {
      if (entry.waiter->Claim(entry.index)) entry.waiter->Finish(wakes);
    }
    on_fire.swap(on_fire_);
  }
  // Runs without the lock, so a callback may call OnFire() on this event without deadlocking.
  for (std::function<void()>& fn : on_fire) fn();
}

void Event::OnFire(std::function<void()> fn) const {
  {
    std::lock_guard lock(mu_);
    if (!fired_.load(std::memory_order_relaxed)) {
      on_fire_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

Result<void> Event::Wait(const Context& ctx) const {
  EventCase fired(*this);
  ContextDoneCase done(ctx);
  std::array<SelectCase*, 2> cases = {&fired, &done};
  // Index 0 is the event; another result is taken to mean that the context is done.
  if (RunSelect(cases, /*block=*/true) == 0) return {};
  return std::unexpected(ctx.Cause());
}

bool Event::WaitFor(Duration real_timeout) const {
  EventCase fired(*this);
  std::array<SelectCase*, 1> cases = {&fired};
  return RunSelect(cases, /*block=*/true, std::chrono::steady_clock::now() + real_timeout) == 0;
}

SelectCase::Outcome EventCase::Attempt(Waiter& self, int index, bool park) {
  std::lock_guard lock(event_.mu_);
  if (event_.fired_.load(std::memory_order_relaxed)) {
    if (!self.Claim(index)) return Outcome::kSelfTaken;
    self.Finish();
    return Outcome::kCompleted;
  }
  if (!park) return Outcome::kNotReady;
  // Fire() leaves entries in the list, so the iterator kept here is what Unpark() erases by.
  entry_ = event_.waiters_.insert(event_.waiters_.end(), ParkedEntry{&self, index, nullptr});
  return Outcome::kParked;
}

void EventCase::Unpark() {
  std::lock_guard lock(event_.mu_);
  event_.waiters_.erase(entry_);
}

}  // namespace base
