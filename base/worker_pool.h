#pragma once

// WorkerPool: a fixed number of worker tasks that run queued jobs, for short work that would
// otherwise cost a thread each. Closing (or leaving scope, or the end of the parent context)
// drops the jobs still queued and joins every worker; a running job is waited for.
// Threading: Submit from any thread; Close and the destructor from the owner only.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/task.h"

namespace base {

struct WorkerPoolOptions {
  size_t workers = 2;
  size_t queue_capacity = 1024;
  std::string name = "worker";
  Context parent = Background();
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolOptions options = {});
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`: false, with the job dropped unrun, when the queue is full or the pool closed.
  bool Submit(std::function<void()> job);
  // Drops the queued jobs and joins the workers. Idempotent.
  void Close();

 private:
  void Work(const Context& ctx);

  Chan<std::function<void()>> jobs_;
  std::atomic<bool> closed_{false};
  std::vector<std::unique_ptr<Task>> workers_;
};

}  // namespace base
