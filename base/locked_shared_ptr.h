#pragma once

// A shared pointer that several tasks read and replace. A lock rather than
// std::atomic<std::shared_ptr>, whose internal lock bit this toolchain's thread sanitizer cannot
// see. Every member is thread-safe.

#include <memory>
#include <mutex>
#include <utility>

#include "base/sync.h"

namespace base {

template <typename T>
class LockedSharedPtr {
 public:
  LockedSharedPtr() = default;
  explicit LockedSharedPtr(std::shared_ptr<T> p) : p_(std::move(p)) {}

  [[nodiscard]] std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return p_;
  }
  void store(std::shared_ptr<T> p) {
    std::lock_guard lock(mu_);
    p_ = std::move(p);
  }
  // Stores `p` only while empty; true when it did.
  bool storeIfEmpty(std::shared_ptr<T> p) {
    std::lock_guard lock(mu_);
    if (p_) return false;
    p_ = std::move(p);
    return true;
  }

 private:
  mutable Mutex mu_;
  std::shared_ptr<T> p_;
};

}  // namespace base
