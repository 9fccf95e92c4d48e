/*
 * Checks a Task's thread name and stack size, its cancel-and-join on leaving scope, and how its
 * context relates to the parent. Functions that must block wait on an Event that nobody fires, so
 * only the context can end them.
 */
#include "base/task.h"

#include <pthread.h>

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

constexpr Duration kWatchdog = 10s;

TEST(TaskTest, NamedThreadWithTheRequestedStack) {
  std::string name;
  size_t stack = 0;
  {
    Task task(
        [&](const Context&) {
          // Room for 15 bytes and the terminator, the longest name the kernel keeps.
          char buf[16] = {};
          pthread_getname_np(pthread_self(), buf, sizeof buf);
          name = buf;
          pthread_attr_t attr;
          pthread_getattr_np(pthread_self(), &attr);
          pthread_attr_getstacksize(&attr, &stack);
          pthread_attr_destroy(&attr);
        },
        {.name = "a-rather-long-task-name", .stack_size = 128 * 1024});
    ASSERT_TRUE(task.WaitFor(kWatchdog));
  }
  EXPECT_EQ(name, "a-rather-long-t") << "the kernel keeps 15 bytes";
  EXPECT_GE(stack, 128u * 1024);
  EXPECT_LT(stack, 8u * 1024 * 1024) << "not the default thread stack";
}

TEST(TaskTest, LeavingScopeCancelsAndJoins) {
  bool saw_cancel = false;
  {
    Task task([&](const Context& ctx) {
      Event never;
      saw_cancel = !never.Wait(ctx).has_value();
    });
    // Cannot race with the thread: nothing cancels the context before the scope ends.
    EXPECT_FALSE(task.IsFinished());
  }
  EXPECT_TRUE(saw_cancel);
}

TEST(TaskTest, ContextDerivesFromTheParentAndCancelCarriesTheCause) {
  const ContextKey<int> key("k");
  auto [parent, cancel_parent] = WithCancel(WithValue(Background(), key, 7));
  int value = 0;
  std::string cause;
  Task task(
      [&](const Context& ctx) {
        // The key was set on an ancestor of the parent, so finding 7 shows that lookups pass
        // through the task's own context.
        value = *ctx.Value(key);
        Event never;
        cause = never.Wait(ctx).error().Message();
      },
      {.parent = parent});
  EXPECT_FALSE(task.WaitFor(1ms));
  task.Cancel(Error("stop now"));
  ASSERT_TRUE(task.WaitFor(kWatchdog));
  task.Join();
  EXPECT_EQ(value, 7);
  EXPECT_EQ(cause, "stop now");
  EXPECT_FALSE(parent.IsDone()) << "the task's context is a child";
}

}  // namespace
}  // namespace base
