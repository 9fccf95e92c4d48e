/*
 * Runs submitted jobs on a fixed set of tasks that all pop from one bounded queue, and on closing
 * joins them before emptying what is left of that queue.
 */
#include "base/worker_pool.h"

#include <utility>

namespace base {

WorkerPool::WorkerPool(WorkerPoolOptions options) : jobs_(options.queue_capacity) {
  workers_.reserve(options.workers);
  for (size_t i = 0; i < options.workers; ++i) {
    workers_.push_back(
        std::make_unique<Task>([this](const Context& ctx) { Work(ctx); },
                               TaskOptions{.name = options.name, .parent = options.parent}));
  }
}

WorkerPool::~WorkerPool() { Close(); }

bool WorkerPool::Submit(std::function<void()> job) {
  if (closed_.load(std::memory_order_acquire)) return false;
  return jobs_.TryPush(std::move(job));
}

void WorkerPool::Close() {
  // Raised before the queue closes, so a worker whose Pop still yields a job sees the flag and
  // drops it.
  closed_.store(true, std::memory_order_release);
  jobs_.Close();
  // Every worker is cancelled before the first join, so they wind down together.
  for (auto& worker : workers_) worker->Cancel();
  for (auto& worker : workers_) worker->Join();
  while (jobs_.TryPop()) {
  }
}

void WorkerPool::Work(const Context& ctx) {
  for (;;) {
    auto job = jobs_.Pop(ctx);
    // A job taken while the pool closes belongs to the dropped queue.
    if (!job || closed_.load(std::memory_order_acquire)) return;
    (*job)();
  }
}

}  // namespace base
