#pragma once

// ObjectPool<T>: reusable objects for the packet path, so that no packet costs an allocation.
// Get() hands out an object owned by a Ptr; when the Ptr lets go, the pool's reset function
// clears the object and it waits for the next Get() (up to `max_idle` wait; more are freed).
// Threading: Get() and the return are thread-safe. Ownership: the pool outlives its objects.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/sync.h"

namespace zerla::forwarding {

template <typename T>
class ObjectPool {
 public:
  struct Returner {
    ObjectPool* pool = nullptr;
    void operator()(T* object) const { pool->Put(object); }
  };
  using Ptr = std::unique_ptr<T, Returner>;

  ObjectPool(std::function<std::unique_ptr<T>()> make, std::function<void(T&)> reset,
             size_t max_idle)
      : make_(std::move(make)), reset_(std::move(reset)), max_idle_(max_idle) {}
  ~ObjectPool() {
    for (T* object : idle_) delete object;
  }
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;

  [[nodiscard]] Ptr Get() {
    gets_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        T* object = idle_.back();
        idle_.pop_back();
        return Ptr(object, Returner{this});
      }
    }
    return Ptr(make_().release(), Returner{this});
  }

  // Objects handed out and objects given back since the pool was made.
  [[nodiscard]] uint64_t Gets() const { return gets_.load(std::memory_order_relaxed); }
  [[nodiscard]] uint64_t Puts() const { return puts_.load(std::memory_order_relaxed); }

 private:
  void Put(T* object) {
    reset_(*object);
    puts_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < max_idle_) {
        idle_.push_back(object);
        return;
      }
    }
    delete object;
  }

  std::function<std::unique_ptr<T>()> make_;
  std::function<void(T&)> reset_;
  const size_t max_idle_;
  base::Mutex mu_;
  std::vector<T*> idle_;
  std::atomic<uint64_t> gets_{0};
  std::atomic<uint64_t> puts_{0};
};

}  // namespace zerla::forwarding
