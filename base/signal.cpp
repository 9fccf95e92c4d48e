#include "base/signal.h"

#include <array>

#include "base/clock.h"
#include "base/context.h"
#include "base/select.h"

namespace base {

void Signal::Raise() {
  std::lock_guard lock(mu_);
  if (raised_) return;
  for (ParkedEntry& entry : waiters_) {
    if (entry.waiter->Claim(entry.index)) {
      entry.waiter->Finish();
      return;
    }
  }
  raised_ = true;
  if (sleeping_) sleeper_cv_.notify_one();
}

bool Signal::TryTake() {
  std::lock_guard lock(mu_);
  bool was_raised = raised_;
  raised_ = false;
  return was_raised;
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
  std::unique_lock lock(mu_);
  sleeping_ = true;
  const auto raised = [this] { return raised_; };
  const bool got = deadline ? sleeper_cv_.wait_until(lock, *deadline, raised)
                            : (sleeper_cv_.wait(lock, raised), true);
  sleeping_ = false;
  raised_ = false;
  return got;
}

SelectCase::Outcome SignalCase::Attempt(Waiter& self, int index, bool park) {
  std::lock_guard lock(signal_.mu_);
  if (signal_.raised_) {
    if (!self.Claim(index)) return Outcome::kSelfTaken;
    signal_.raised_ = false;
    self.Finish();
    return Outcome::kCompleted;
  }
  if (!park) return Outcome::kNotReady;
  entry_ = signal_.waiters_.insert(signal_.waiters_.end(), ParkedEntry{&self, index, nullptr});
  return Outcome::kParked;
}

void SignalCase::Unpark() {
  std::lock_guard lock(signal_.mu_);
  signal_.waiters_.erase(entry_);
}

}  // namespace base
