#pragma once

// Task: a named thread that runs fn(ctx) with a context of its own, and owns that thread: leaving
// the Task's scope cancels the context and joins, so no thread outlives its owner (a failed test
// assertion included).
// Threading: Cancel, WaitFor and IsFinished may be called from any thread; Join and the
// destructor from the owner only. The destructor blocks until fn has returned.

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/result.h"
#include "base/time.h"

namespace base {

// The stack of a thread that serves one connection (a QUIC run loop, which goes through the TLS
// library): its deepest path through a handshake, streams and datagrams measures 16 KiB, so this
// leaves ample room. Hundreds of half-open connections may each hold one, so it must stay small
// on a 32-bit router.
inline constexpr size_t kConnectionStackSize = 256 * 1024;

struct TaskOptions {
  // The thread's name as the kernel shows it (at most 15 bytes are kept).
  std::string name = "task";
  // The task's context is a cancellable child of this one.
  Context parent = Background();
  // Small by default: tasks are many and shallow.
  size_t stack_size = 256 * 1024;
};

class Task {
 public:
  // Aborts when the system refuses a thread: for the few tasks a process cannot run without.
  explicit Task(std::function<void(const Context&)> fn, TaskOptions options = {});
  // Starts fn on a thread of its own, or fails with the system's reason (a thread limit reached)
  // and runs nothing: for tasks whose start outside input can make fail.
  [[nodiscard]] static Result<std::unique_ptr<Task>> Start(std::function<void(const Context&)> fn,
                                                           TaskOptions options = {});
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Cancels the task's context with `cause` (kCanceled when none is given).
  void Cancel(std::optional<Error> cause = std::nullopt);
  // Waits until fn has returned.
  void Join();
  // Waits at most `real_timeout` of real time for fn to return (a watchdog); true if it has.
  [[nodiscard]] bool WaitFor(Duration real_timeout) const;
  [[nodiscard]] bool IsFinished() const { return finished_.IsFired(); }

 private:
  Task(std::function<void(const Context&)> fn, std::string name,
       std::pair<Context, CancelFunc> ctx);
  // Starts the thread; when that fails nothing runs and the destructor has nothing to join.
  [[nodiscard]] Result<void> Launch(size_t stack_size);
  static void* Main(void* arg);

  std::function<void(const Context&)> fn_;
  std::string name_;
  Context ctx_;
  CancelFunc cancel_;
  Event finished_;
  pthread_t thread_{};
  bool joined_ = false;
};

}  // namespace base
