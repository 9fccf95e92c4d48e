/*
 * Runs a function on a pthread of its own and ties the thread to the Task object. Both ways to
 * start one build the object first and then call Launch, which hands `this` to Main; Main runs the
 * function and fires finished_. The destructor cancels the context and joins, so the members
 * outlive the thread that uses them.
 */
#include "base/task.h"

#include <cstdio>
#include <cstdlib>

namespace base {
namespace {

// Sanitizers enlarge frames and keep shadow data on the stack.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackFactor = 4;
#else
constexpr size_t kStackFactor = 1;
#endif

}  // namespace

Task::Task(std::function<void(const Context&)> fn, TaskOptions options)
    : Task(std::move(fn), std::move(options.name), WithCancel(options.parent)) {
  // Without the thread the owner's protocol cannot hold; like std::thread, this is fatal.
  if (auto launched = Launch(options.stack_size); !launched) {
    std::fprintf(stderr, "base::Task: %s\n", launched.error().Message().c_str());
    std::abort();
  }
}

Result<std::unique_ptr<Task>> Task::Start(std::function<void(const Context&)> fn,
                                          TaskOptions options) {
  // The constructor is private, so make_unique cannot call it. When Launch fails, the destructor
  // runs here and finds nothing to join.
  std::unique_ptr<Task> task(
      new Task(std::move(fn), std::move(options.name), WithCancel(options.parent)));
  if (auto launched = task->Launch(options.stack_size); !launched) {
    return std::unexpected(launched.error());
  }
  return task;
}

Task::Task(std::function<void(const Context&)> fn, std::string name,
           std::pair<Context, CancelFunc> ctx)
    : fn_(std::move(fn)),
      name_(std::move(name)),
      ctx_(std::move(ctx.first)),
      cancel_(std::move(ctx.second)) {}

Result<void> Task::Launch(size_t stack_size) {
  auto failed = [](const char* what, int code) { return std::unexpected(Wrap(Errno(code), what)); };
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return failed("pthread_attr_init", rc);
  int rc = pthread_attr_setstacksize(&attr, stack_size * kStackFactor);
  if (rc == 0) rc = pthread_create(&thread_, &attr, &Task::Main, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // Nothing to join: the destructor must not wait for a thread that never was.
    joined_ = true;
    finished_.Fire();
    return failed("pthread_create", rc);
  }
  return {};
}

Task::~Task() {
  // Comes before the join: a function that waits on its context would otherwise never return.
  Cancel();
  Join();
}

void* Task::Main(void* arg) {
  auto* task = static_cast<Task*>(arg);
  // The limit is 16 bytes with the terminator, and a longer name would be refused, not shortened.
  pthread_setname_np(pthread_self(), task->name_.substr(0, 15).c_str());
  task->fn_(task->ctx_);
  task->finished_.Fire();
  return nullptr;
}

void Task::Cancel(std::optional<Error> cause) { cancel_(std::move(cause)); }

void Task::Join() {
  if (joined_) return;
  // Joining a pthread twice is undefined, and the destructor joins again after an explicit Join().
  // The flag is a plain bool, hence the owner-only rule.
  joined_ = true;
  pthread_join(thread_, nullptr);
}

bool Task::WaitFor(Duration real_timeout) const { return finished_.WaitFor(real_timeout); }

}  // namespace base
