/*
 * Guards a work counter and a first-error slot with a mutex each; waiters sleep on the counter's
 * condition variable until it is zero.
 */
#include "base/sync.h"

#include <cstdio>
#include <cstdlib>

namespace base {

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ < 0) {
    std::fputs("base::WaitGroup: negative counter\n", stderr);
    std::abort();
  }
  if (count_ == 0) zero_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  // Checks the count under the lock first, so a zero count returns at once.
  zero_.wait(lock, [&] { return count_ == 0; });
}

bool ErrorSlot::Set(Error err) {
  std::lock_guard lock(mu_);
  if (err_) return false;
  err_ = std::move(err);
  return true;
}

std::optional<Error> ErrorSlot::Get() const {
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace base
