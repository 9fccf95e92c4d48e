#pragma once

// Event: a flag that is set once and stays set ("closed once"), waitable in a Select.
// Threading: every member is thread-safe. Fire() never blocks; Wait() blocks until the event
// fires or its context is done.
// Ownership: not copyable or movable (parked waiters point at it); it outlives its waiters.

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "base/waiter.h"

namespace base {

class Context;

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the event and wakes every waiter; later calls do nothing.
  void Fire();
  [[nodiscard]] bool IsFired() const { return fired_.load(std::memory_order_acquire); }
  // Returns once the event fired, or ctx's cause once ctx is done first.
  [[nodiscard]] Result<void> Wait(const Context& ctx) const;
  // Waits at most `real_timeout` of real time (a watchdog for tests and shutdown); true if fired.
  [[nodiscard]] bool WaitFor(Duration real_timeout) const;
  // Runs `fn` once the event fires: on the firing thread, after the waiters are woken, or at once
  // on this thread when it has fired already. For a reaction that needs no task of its own to
  // wait; `fn` must not block. Functions of an event that never fires are dropped with it.
  void OnFire(std::function<void()> fn) const;

 private:
  friend class EventCase;
  mutable std::mutex mu_;
  std::atomic<bool> fired_{false};
  mutable ParkedList waiters_;
  mutable std::vector<std::function<void()>> on_fire_;
};

// A Select alternative that is ready once `event` fired. The event outlives the case.
class EventCase : public SelectCase {
 public:
  explicit EventCase(const Event& event) : event_(event) {}
  Outcome Attempt(Waiter& self, int index, bool park) override;
  void Unpark() override;
  void Run() override {}

 private:
  const Event& event_;
  ParkedList::iterator entry_;
};

}  // namespace base
