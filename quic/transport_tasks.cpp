/*
 * Runs functions on named tasks kept in one locked list: starting a task also sweeps out finished
 * ones, and waiting takes and joins whole batches until the list stays empty.
 */
#include "quic/transport_tasks.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace quic {

base::Result<void> taskGroup::Go(std::string name, std::function<void()> fn) {
  std::vector<std::unique_ptr<base::Task>> finished;
  base::Result<void> started;
  {
    std::lock_guard lock(mu_);
    // Unfinished tasks go to the front, so everything from done onwards can be moved out and
    // erased.
    auto done = std::partition(tasks_.begin(), tasks_.end(),
                               [](const auto& task) { return !task->IsFinished(); });
    std::move(done, tasks_.end(), std::back_inserter(finished));
    tasks_.erase(done, tasks_.end());
    auto task = base::Task::Start(
        [fn = std::move(fn)](const base::Context&) { fn(); },
        base::TaskOptions{.name = name, .stack_size = base::kConnectionStackSize});
    if (task) {
      tasks_.push_back(std::move(*task));
    } else {
      started = std::unexpected(base::Wrap(task.error(), fmt::format("starting {}", name)));
    }
  }
  // Joined outside the lock: a finished task's thread may still be on its way out.
  finished.clear();
  return started;
}

void taskGroup::Wait() {
  for (;;) {
    std::vector<std::unique_ptr<base::Task>> batch;
    {
      std::lock_guard lock(mu_);
      // Taking the whole list frees the lock before joining, so running tasks can still call Go;
      // the next round picks up what they add.
      batch.swap(tasks_);
    }
    if (batch.empty()) return;
    for (auto& task : batch) task->Join();
  }
}

}  // namespace quic
