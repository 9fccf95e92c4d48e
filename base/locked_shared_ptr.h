#pragma once

// A shared pointer that several tasks read and replace. A lock rather than
// std::atomic<std::shared_ptr>, whose internal lock bit this toolchain's thread sanitizer cannot
// see. Every member is thread-safe.

#include <memory>
#include <mutex>
#include <type_traits>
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
  // Replaces the value with a copy of it (a default one while empty) that `change` has changed,
  // under the lock: two updates never lose one another, and a reader sees the old value or the
  // new one, never one half changed.
  template <typename Fn>
  void update(Fn change) {
    using Value = std::remove_const_t<T>;
    std::lock_guard lock(mu_);
    auto next = std::make_shared<Value>(p_ ? *p_ : Value{});
    change(*next);
    p_ = std::move(next);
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
