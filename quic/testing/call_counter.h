#pragma once

#include <condition_variable>
#include <mutex>

#include "base/sync.h"
#include "base/time.h"

namespace quic::testing {

// Counts calls made on another thread; the test waits for a count instead of sleeping.
class CallCounter {
 public:
  void Increment() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  [[nodiscard]] int Load() const {
    std::lock_guard lock(mu_);
    return n_;
  }
  // Real time only as a watchdog; true once the count reached `n`.
  [[nodiscard]] bool WaitFor(int n, base::Duration watchdog) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, watchdog, [&] { return n_ >= n; });
  }

 private:
  mutable base::Mutex mu_;
  mutable std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace quic::testing
