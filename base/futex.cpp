/*
 * Wraps the futex system call as a wait with an optional absolute deadline and a wake of a single
 * thread. Both use the process-private operations, so waiter and waker must belong to the same
 * process.
 */
#include "base/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace base {
namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the kernel waits on the atomic's own 32 bits");

uint32_t* Address(const std::atomic<uint32_t>* word) {
  return reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint32_t>*>(word));
}

}  // namespace

bool FutexWait(const std::atomic<uint32_t>& word, uint32_t expected,
               std::optional<std::chrono::steady_clock::time_point> deadline) {
  // The steady clock is CLOCK_MONOTONIC, which an absolute FUTEX_WAIT_BITSET measures against.
  timespec until{};
  if (deadline) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    // A time at or before the clock's epoch has already passed, and the kernel refuses negative
    // times with an error that the last line would report as a wake.
    if (ns <= 0) return false;
    until.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    // 2'500'000'000 ns becomes 2 s and 500'000'000 ns.
    until.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  const long rc = ::syscall(SYS_futex, Address(&word), FUTEX_WAIT_BITSET_PRIVATE, expected,
                            deadline ? &until : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  // A word that had already changed (EAGAIN) and a signal (EINTR) count as wakes, so the caller
  // looks at its condition again.
  return rc == 0 || errno != ETIMEDOUT;
}

void FutexWakeOne(const std::atomic<uint32_t>* word) {
  (void)::syscall(SYS_futex, Address(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace base
