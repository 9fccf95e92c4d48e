#include "quic/transport_tasks.h"

#include <algorithm>
#include <utility>

namespace quic {

void taskGroup::Go(std::string name, std::function<void()> fn) {
  std::vector<std::unique_ptr<base::Task>> finished;
  {
    std::lock_guard lock(mu_);
    auto done = std::partition(tasks_.begin(), tasks_.end(),
                               [](const auto& task) { return !task->IsFinished(); });
    std::move(done, tasks_.end(), std::back_inserter(finished));
    tasks_.erase(done, tasks_.end());
    tasks_.push_back(std::make_unique<base::Task>(
        [fn = std::move(fn)](const base::Context&) { fn(); },
        base::TaskOptions{.name = std::move(name), .stack_size = kStackSize}));
  }
  // Joined outside the lock: a finished task's thread may still be on its way out.
  finished.clear();
}

void taskGroup::Wait() {
  for (;;) {
    std::vector<std::unique_ptr<base::Task>> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(tasks_);
    }
    if (batch.empty()) return;
    for (auto& task : batch) task->Join();
  }
}

}  // namespace quic
