#include "base/signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "base/clock.h"
#include "base/context.h"
#include "base/futex.h"
#include "base/select.h"
#include "base/unique_fd.h"

namespace base {
namespace {

void DrainEventFd(int fd) {
  uint64_t count = 0;
  (void)!::read(fd, &count, sizeof count);
}

// Time left until `deadline` for ppoll; zero once it has come.
timespec Left(Time deadline) {
  const auto ns = std::max<int64_t>(
      0,
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Time::clock::now()).count());
  return timespec{.tv_sec = static_cast<time_t>(ns / 1'000'000'000),
                  .tv_nsec = static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

struct Signal::PollWake {
  UniqueFd fd;
};

Signal::~Signal() = default;

void Signal::Raise() {
  if (!MarkRaised(/*unless_parked=*/true)) RaiseParked();
}

bool Signal::MarkRaised(bool unless_parked) {
  uint32_t word = word_.load(std::memory_order_acquire);
  std::shared_ptr<PollWake> poll_wake;
  do {
    if (unless_parked && (word & kParked) != 0) return false;
    // A word that shows a poller shows the eventfd it stored before it began to poll.
    if ((word & kPolling) != 0 && !poll_wake) poll_wake = pollWake_.load(std::memory_order_acquire);
    // Even a raise that finds one pending writes the word: the taker then sees what this raiser
    // wrote before it, as it would had it taken this raise.
  } while (!word_.compare_exchange_weak(word, (word | kRaised) & ~(kSleeping | kPolling),
                                        std::memory_order_acq_rel, std::memory_order_acquire));
  WakeSleeper(word, poll_wake.get());
  return true;
}

void Signal::WakeSleeper(uint32_t replaced, const PollWake* poll_wake) {
  if ((replaced & kSleeping) != 0) FutexWakeOne(&word_);
  if ((replaced & kPolling) != 0 && poll_wake != nullptr) {
    const uint64_t one = 1;
    (void)!::write(poll_wake->fd.get(), &one, sizeof one);
  }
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

void Signal::SetRaised() { (void)MarkRaised(/*unless_parked=*/false); }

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

bool Signal::PrepareReadableWait() {
  if (pollFd_ >= 0) return true;
  UniqueFd created(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!created) return false;
  pollFd_ = created.get();
  pollWake_.store(std::make_shared<PollWake>(PollWake{std::move(created)}),
                  std::memory_order_release);
  return true;
}

Signal::WaitEnd Signal::WaitUntilReadable(int fd, std::optional<Time> deadline) {
  if (!PrepareReadableWait()) {
    return WaitUntil(RealClock(), deadline) ? WaitEnd::kRaised : WaitEnd::kDeadline;
  }
  const int wake = pollFd_;
  uint32_t word = word_.load(std::memory_order_relaxed);
  for (;;) {
    if ((word & kRaised) != 0) {
      if (word_.compare_exchange_weak(word, word & ~(kRaised | kPolling), std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        return WaitEnd::kRaised;
      }
      continue;
    }
    if ((word & kPolling) == 0) {
      if (!word_.compare_exchange_weak(word, word | kPolling, std::memory_order_release,
                                       std::memory_order_relaxed)) {
        continue;
      }
      word |= kPolling;
    }
    std::array<pollfd, 2> fds = {pollfd{.fd = fd, .events = POLLIN, .revents = 0},
                                 pollfd{.fd = wake, .events = POLLIN, .revents = 0}};
    timespec left{};
    if (deadline) left = Left(*deadline);
    const int n = ::ppoll(fds.data(), fds.size(), deadline ? &left : nullptr, nullptr);
    if (n > 0 && fds[1].revents != 0) DrainEventFd(wake);
    // A raise that came meanwhile is taken here with the poller's mark, in one step.
    if ((word_.fetch_and(~(kRaised | kPolling), std::memory_order_acquire) & kRaised) != 0) {
      return WaitEnd::kRaised;
    }
    if (n > 0 && fds[0].revents != 0) return WaitEnd::kReadable;
    if (deadline && Time::clock::now() >= *deadline) return WaitEnd::kDeadline;
    // A stale eventfd count or an interrupted poll: look again.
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
