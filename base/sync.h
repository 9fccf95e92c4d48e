#pragma once

// Small synchronisation helpers: lock aliases, WaitGroup, Once<T>, ErrorSlot, ScopeExit.
// Threading: WaitGroup, Once and ErrorSlot are thread-safe; WaitGroup::Wait blocks until the
// count is zero, Once::Do blocks while another caller runs fn. ScopeExit belongs to its scope.
// Ownership: each owns only its own state; Once keeps the result for as long as it lives.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace base {

using Mutex = std::mutex;
using RWMutex = std::shared_mutex;

// Counts outstanding work; Wait() returns once every Add() was matched by a Done().
class WaitGroup {
 public:
  // A count below zero is a programming error and stops the process.
  void Add(int n = 1);
  void Done() { Add(-1); }
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int count_ = 0;
};

// Runs a function once and hands its result to every caller of Do(), also to those that came
// while it ran (they wait for it).
template <typename T = void>
class Once {
 public:
  template <typename F>
  const T& Do(F&& fn) {
    std::call_once(flag_, [&] { value_.emplace(std::forward<F>(fn)()); });
    return *value_;
  }

 private:
  std::once_flag flag_;
  std::optional<T> value_;
};

template <>
class Once<void> {
 public:
  template <typename F>
  void Do(F&& fn) {
    std::call_once(flag_, std::forward<F>(fn));
  }

 private:
  std::once_flag flag_;
};

// Keeps the first error reported by any of several workers.
class ErrorSlot {
 public:
  // True when `err` was the first and is kept.
  bool Set(Error err);
  [[nodiscard]] std::optional<Error> Get() const;

 private:
  mutable std::mutex mu_;
  std::optional<Error> err_;
};

// Runs `fn` when the scope is left, however it is left.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F fn_;
};

}  // namespace base
