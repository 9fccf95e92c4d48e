#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "base/time.h"

namespace quic::http3 {

// The short tasks that each handle one stream the peer opened. Finished ones are dropped as new
// ones start; at the end a task still waiting for its stream's first bytes is ended through a
// passed read deadline (a stop-sending would tell the peer more than that we are going), then
// all are joined. Belongs to the thread that accepts the streams.
template <typename S>
class streamTasks {
 public:
  streamTasks() = default;
  streamTasks(const streamTasks&) = delete;
  streamTasks& operator=(const streamTasks&) = delete;
  ~streamTasks() {
    for (running& r : tasks_) {
      if (!r.task->IsFinished()) (void)r.stream->SetReadDeadline(base::Time{});
    }
  }

  // Runs `fn` for `stream` on a task of its own; false when there is no thread for it.
  [[nodiscard]] bool start(std::shared_ptr<S> stream, std::function<void(const base::Context&)> fn,
                           base::TaskOptions options) {
    std::erase_if(tasks_, [](const running& r) { return r.task->IsFinished(); });
    auto task = base::Task::Start(std::move(fn), std::move(options));
    if (!task) return false;
    tasks_.push_back(running{std::move(stream), *std::move(task)});
    return true;
  }

 private:
  struct running {
    std::shared_ptr<S> stream;
    std::unique_ptr<base::Task> task;
  };
  std::vector<running> tasks_;
};

}  // namespace quic::http3
