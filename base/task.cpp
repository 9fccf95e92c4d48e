#include "base/task.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace base {
namespace {

// Sanitizers enlarge frames and keep shadow data on the stack.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackFactor = 4;
#else
constexpr size_t kStackFactor = 1;
#endif

[[noreturn]] void Fail(const char* what, int code) {
  std::fprintf(stderr, "base::Task: %s: %s\n", what, std::strerror(code));
  std::abort();
}

}  // namespace

Task::Task(std::function<void(const Context&)> fn, TaskOptions options)
    : Task(std::move(fn), std::move(options.name), options.stack_size, WithCancel(options.parent)) {
}

Task::Task(std::function<void(const Context&)> fn, std::string name, size_t stack_size,
           std::pair<Context, CancelFunc> ctx)
    : fn_(std::move(fn)),
      name_(std::move(name)),
      ctx_(std::move(ctx.first)),
      cancel_(std::move(ctx.second)) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) Fail("pthread_attr_init", rc);
  if (int rc = pthread_attr_setstacksize(&attr, stack_size * kStackFactor); rc != 0) {
    Fail("pthread_attr_setstacksize", rc);
  }
  int rc = pthread_create(&thread_, &attr, &Task::Main, this);
  pthread_attr_destroy(&attr);
  // Without the thread the owner's protocol cannot hold; like std::thread, this is fatal.
  if (rc != 0) Fail("pthread_create", rc);
}

Task::~Task() {
  Cancel();
  Join();
}

void* Task::Main(void* arg) {
  auto* task = static_cast<Task*>(arg);
  pthread_setname_np(pthread_self(), task->name_.substr(0, 15).c_str());
  task->fn_(task->ctx_);
  task->finished_.Fire();
  return nullptr;
}

void Task::Cancel(std::optional<Error> cause) { cancel_(std::move(cause)); }

void Task::Join() {
  if (joined_) return;
  joined_ = true;
  pthread_join(thread_, nullptr);
}

bool Task::WaitFor(Duration real_timeout) const { return finished_.WaitFor(real_timeout); }

}  // namespace base
