#pragma once

#include <atomic>
#include <thread>

// Debug checks are live where NDEBUG is undefined and where the build defines ZERLA_DEBUG_CHECKS
// (the sanitizer builds, which run the unit tests, do); the release build compiles them out.
#if !defined(NDEBUG) || defined(ZERLA_DEBUG_CHECKS)
#define ZERLA_DEBUG_CHECKS_LIVE 1
#else
#define ZERLA_DEBUG_CHECKS_LIVE 0
#endif

namespace base {

// Checks, in builds with debug checks, that state owned by one thread (a run loop's) is touched
// on that thread only. While unbound every thread passes: the state is set up before its owner
// starts and read after it ended. Without debug checks it is empty and each call is nothing.
// Threading: any thread.
class ThreadCheck {
 public:
  // The calling thread owns the state from now on.
  void Bind();
  // No thread owns it any more.
  void Unbind();
  // Stops the process, naming `what`, when called on a thread other than the owner.
  void Check(const char* what) const;

 private:
#if ZERLA_DEBUG_CHECKS_LIVE
  std::atomic<std::thread::id> owner_{};
#endif
};

#if ZERLA_DEBUG_CHECKS_LIVE
[[noreturn]] void ThreadCheckFailed(const char* what);

inline void ThreadCheck::Bind() {
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}
inline void ThreadCheck::Unbind() { owner_.store(std::thread::id(), std::memory_order_relaxed); }
inline void ThreadCheck::Check(const char* what) const {
  const std::thread::id owner = owner_.load(std::memory_order_relaxed);
  if (owner != std::thread::id() && owner != std::this_thread::get_id()) ThreadCheckFailed(what);
}
#else
inline void ThreadCheck::Bind() {}
inline void ThreadCheck::Unbind() {}
inline void ThreadCheck::Check(const char*) const {}
#endif

}  // namespace base
