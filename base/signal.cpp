#include "base/signal.h"

#include <array>

#include "base/clock.h"
#include "base/context.h"
#include "base/futex.h"
#include "base/select.h"

namespace base {

void Signal::Raise() {
  uint32_t word = word_.load(std::memory_order_relaxed);
  do {
    if ((word & kParked) != 0) {
      RaiseParked();
      return;
    }
    // Even a raise that finds one pending writes the word: the taker then sees what this raiser
    // wrote before it, as it would had it taken this raise.
  } while (!word_.compare_exchange_weak(word, (word | kRaised) & ~kSleeping,
                                        std::memory_order_acq_rel, std::memory_order_relaxed));
  if ((word & kSleeping) != 0) FutexWakeOne(&word_);
}

void Signal::RaiseParked() {
  DeferredWakes wakes;
  std::lock_guard lock(mu_);
  for (ParkedEntry& entry : waiters_) {
    if (entry.waiter->Claim(entry.index)) {
      entry.waiter->Finish(wakes);
      return;
    }
  }
  // Under the lock: a Select that parks after this sees the raise.
  SetRaised();
}

void Signal::SetRaised() {
  uint32_t word = word_.load(std::memory_order_relaxed);
  while (!word_.compare_exchange_weak(word, (word | kRaised) & ~kSleeping,
                                      std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
  if ((word & kSleeping) != 0) FutexWakeOne(&word_);
}

bool Signal::TryTake() {
  if ((word_.load(std::memory_order_relaxed) & kRaised) == 0) return false;
  return (word_.fetch_and(~kRaised, std::memory_order_acquire) & kRaised) != 0;
}

Result<void> Signal::Wait(const Context& ctx) {
  SignalCase raised(*this);
  ContextDoneCase done(ctx);
  std::array<SelectCase*, 2> cases = {&raised, &done};
  if (RunSelect(cases, /*block=*/true) == 0) return {};
  return std::unexpected(ctx.Cause());
}

bool Signal::WaitUntil(Clock& clock, std::optional<Time> deadline) {
  if (!clock.IsSteady()) {
    // A raise that is there already wins over a deadline that has come, as on the steady clock.
    if (TryTake()) return true;
    bool raised = false;
    Select select;
    select.OnSignal(*this, [&] { raised = true; });
    if (deadline) select.OnDeadline(clock, *deadline, [] {});
    select.Wait();
    return raised;
  }
  uint32_t word = word_.load(std::memory_order_relaxed);
  for (;;) {
    if ((word & kRaised) != 0) {
      if (word_.compare_exchange_weak(word, word & ~(kRaised | kSleeping),
                                      std::memory_order_acquire, std::memory_order_relaxed)) {
        return true;
      }
      continue;
    }
    if ((word & kSleeping) == 0) {
      if (!word_.compare_exchange_weak(word, word | kSleeping, std::memory_order_relaxed)) {
        continue;
      }
      word |= kSleeping;
    }
    if (!FutexWait(word_, word, deadline)) {
      // A raise that comes with the deadline still wins.
      return (word_.fetch_and(~(kRaised | kSleeping), std::memory_order_acquire) & kRaised) != 0;
    }
    word = word_.load(std::memory_order_relaxed);
  }
}

SelectCase::Outcome SignalCase::Attempt(Waiter& self, int index, bool park) {
  std::lock_guard lock(signal_.mu_);
  for (;;) {
    // TryTake and WaitUntil take a raise without the lock: take it first, and give it back when
    // another alternative of ours won meanwhile.
    if (signal_.TryTake()) {
      if (!self.Claim(index)) {
        signal_.SetRaised();
        return Outcome::kSelfTaken;
      }
      self.Finish();
      return Outcome::kCompleted;
    }
    if (!park) return Outcome::kNotReady;
    // Parked is published and the raise bit read again in one step: a raise before it is seen
    // here, a raise after it takes the slow path and finds the entry (it waits for `mu_`).
    const uint32_t word = signal_.word_.fetch_or(Signal::kParked, std::memory_order_acq_rel);
    if ((word & Signal::kRaised) == 0) {
      entry_ = signal_.waiters_.insert(signal_.waiters_.end(), ParkedEntry{&self, index, nullptr});
      return Outcome::kParked;
    }
    if (signal_.waiters_.empty()) {
      signal_.word_.fetch_and(~Signal::kParked, std::memory_order_relaxed);
    }
  }
}

void SignalCase::Unpark() {
  std::lock_guard lock(signal_.mu_);
  signal_.waiters_.erase(entry_);
  if (signal_.waiters_.empty()) {
    signal_.word_.fetch_and(~Signal::kParked, std::memory_order_relaxed);
  }
}

}  // namespace base
