/*
 * Builds small context trees from Background() and checks how cancels, deadlines, values and
 * AfterFunc registrations travel through them. The tests cancel at one point of a tree or move a
 * ManualClock by hand, then look at which contexts became done and with which error and cause.
 * Deadlines run on that manual clock, so no test waits for real time. The last test alone starts
 * threads, to race a parent's cancel against its child's.
 */
#include "base/context.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// A context stores just the key's address, so the keys live at namespace scope, where they outlive
// every context made here.
const ContextKey<std::string> kUserKey("user");
const ContextKey<int> kAttemptKey("attempt");

TEST(ContextTest, CancelCausePropagatesThroughTheTree) {
  auto [root, cancel_root] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(root);
  // WithValue shares the child's cancel state, so this context has no cancel function of its own
  // and must become done together with child.
  Context valued = WithValue(child, kAttemptKey, 3);
  auto [grandchild, cancel_grandchild] = WithCancel(valued);
  auto [sibling, cancel_sibling] = WithCancel(Background());
  Context detached = WithoutCancel(grandchild);
  auto [below_detached, cancel_below_detached] = WithCancel(detached);

  EXPECT_FALSE(grandchild.IsDone());
  EXPECT_FALSE(grandchild.Err().has_value());

  const Error cause("peer went away");
  cancel_root(cause);
  // The cancel of root has already reached child with its own cause. If a later call could replace
  // it, the loop below would read this message for child, valued and grandchild.
  cancel_child(Error("too late, the parent's cause stands"));

  for (const Context* ctx : {&root, &child, &valued, &grandchild}) {
    EXPECT_TRUE(ctx->IsDone());
    ASSERT_TRUE(ctx->Err().has_value());
    // A custom cause shows up in Cause() alone; Err() stays kCanceled, so callers can test for
    // cancellation whatever the cause was.
    EXPECT_TRUE(ctx->Err()->Is(kCanceled));
    EXPECT_EQ(ctx->Err()->Message(), "context canceled");
    EXPECT_TRUE(ctx->Cause().Is(cause));
    EXPECT_EQ(ctx->Cause().Message(), "peer went away");
    ASSERT_NE(ctx->DoneEvent(), nullptr);
    EXPECT_TRUE(ctx->DoneEvent()->IsFired());
  }
  EXPECT_FALSE(sibling.IsDone());
  EXPECT_FALSE(detached.IsDone());
  EXPECT_FALSE(below_detached.IsDone());
  // Nothing can cancel detached, so it has no event at all, while below_detached has its own
  // cancel state that simply has not fired.
  EXPECT_EQ(detached.DoneEvent(), nullptr);
}

TEST(ContextTest, CancelWithoutCauseReportsCanceledAndChildOfDoneParentIsBornDone) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(parent.Cause().Is(kCanceled));
  cancel(Error("second cancel is ignored"));
  EXPECT_TRUE(parent.Cause().Is(kCanceled));

  // The parent's cancel is over and will not be passed on again, so WithCancel has to notice a
  // done parent while creating the child.
  auto [late_child, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late_child.IsDone());
  EXPECT_TRUE(late_child.Cause().Is(kCanceled));
}

TEST(ContextTest, DeadlineOnManualClock) {
  ManualClock clock;
  auto [parent, cancel_parent] = WithTimeout(Background(), 10s, clock);
  auto [later, cancel_later] = WithDeadline(parent, clock.Now() + 20s, clock);
  auto [earlier, cancel_earlier] = WithTimeout(parent, 5s, clock);

  EXPECT_EQ(parent.Deadline(), clock.Now() + 10s);
  EXPECT_EQ(later.Deadline(), clock.Now() + 10s) << "the earlier deadline up the chain governs";
  EXPECT_EQ(earlier.Deadline(), clock.Now() + 5s);
  EXPECT_EQ(Background().Deadline(), std::nullopt);

  // Stopping 1ns short and then stepping onto the deadline pins the boundary: a context is done at
  // the exact instant of its deadline.
  clock.Advance(5s - 1ns);
  EXPECT_FALSE(earlier.IsDone());
  clock.Advance(1ns);
  ASSERT_TRUE(earlier.IsDone());
  EXPECT_TRUE(earlier.Err()->Is(kDeadlineExceeded));
  EXPECT_TRUE(earlier.Err()->IsTimeout());
  EXPECT_EQ(earlier.Cause().Message(), "context deadline exceeded");
  EXPECT_FALSE(parent.IsDone());

  // The clock now stands at 5s + 5s = 10s. That is the parent's deadline, and later ends through
  // the parent, halfway to its own 20s.
  clock.Advance(5s);
  EXPECT_TRUE(parent.IsDone());
  EXPECT_TRUE(later.IsDone());
  EXPECT_TRUE(later.Err()->Is(kDeadlineExceeded));
  EXPECT_EQ(clock.PendingTimers(), 0u) << "the deadlines of done contexts are disarmed";
}

TEST(ContextTest, PassedDeadlineIsDoneAtOnceAndCancelDisarmsTheClock) {
  ManualClock clock;
  // A deadline equal to the current time counts as passed, so the context is done without any
  // Advance.
  auto [past, cancel_past] = WithDeadline(Background(), clock.Now(), clock);
  EXPECT_TRUE(past.IsDone());
  EXPECT_TRUE(past.Err()->IsTimeout());

  auto [ctx, cancel] = WithTimeout(Background(), 1h, clock);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  cancel(Error("shutdown"));
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(2h);
  EXPECT_TRUE(ctx.Err()->Is(kCanceled)) << "a later deadline does not overwrite the cancel";
  EXPECT_EQ(ctx.Cause().Message(), "shutdown");
}

TEST(ContextTest, ValuesFollowTheParentChainAndWithoutCancelKeepsThem) {
  Context base = WithValue(Background(), kUserKey, std::string("alice"));
  Context shadowed = WithValue(base, kUserKey, std::string("bob"));
  Context with_attempt = WithValue(shadowed, kAttemptKey, 2);
  auto [cancellable, cancel] = WithCancel(with_attempt);
  // A lookup from detached walks up through cancellable and with_attempt to shadowed, where it
  // finds "bob" before it could reach "alice" in base.
  Context detached = WithoutCancel(cancellable);

  EXPECT_EQ(Background().Value(kUserKey), nullptr);
  ASSERT_NE(base.Value(kUserKey), nullptr);
  EXPECT_EQ(*base.Value(kUserKey), "alice");
  EXPECT_EQ(*detached.Value(kUserKey), "bob") << "the nearest value wins";
  ASSERT_NE(detached.Value(kAttemptKey), nullptr);
  EXPECT_EQ(*detached.Value(kAttemptKey), 2);

  cancel();
  EXPECT_TRUE(cancellable.IsDone());
  EXPECT_FALSE(detached.IsDone());
  EXPECT_FALSE(detached.Err().has_value());
  EXPECT_EQ(detached.Deadline(), std::nullopt);
  EXPECT_EQ(*detached.Value(kUserKey), "bob");
}

TEST(ContextTest, AfterFuncRunsOnceOnCancelUnlessStopped) {
  auto [ctx, cancel] = WithCancel(Background());
  // The vector needs no lock, since the functions run on the cancelling thread, which is this one.
  std::vector<std::string> ran;
  AfterFuncHandle kept = AfterFunc(ctx, [&] { ran.push_back("kept"); });
  AfterFuncHandle stopped = AfterFunc(ctx, [&] { ran.push_back("stopped"); });
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());

  cancel();
  cancel();
  EXPECT_EQ(ran, std::vector<std::string>{"kept"});
  EXPECT_FALSE(kept.Stop()) << "already ran";

  AfterFunc(ctx, [&] { ran.push_back("late"); });
  EXPECT_EQ(ran.back(), "late") << "a done context runs the function at once";

  bool never = false;
  AfterFuncHandle background = AfterFunc(Background(), [&] { never = true; });
  EXPECT_FALSE(background.Stop());
  EXPECT_FALSE(never);
}

TEST(ContextTest, ConcurrentCancelsRunAfterFuncsExactlyOnce) {
  for (int round = 0; round < 200; ++round) {
    auto [parent, cancel_parent] = WithCancel(Background());
    auto [child, cancel_child] = WithCancel(parent);
    std::atomic<int> runs = 0;
    // Dropping the returned handle does not unregister the function; the handle holds a weak link
    // and an id.
    AfterFunc(child, [&] { runs++; });
    std::thread other([cancel = cancel_parent] { cancel(Error("a")); });
    cancel_child(Error("b"));
    // The function runs inside whichever cancel reaches child first. After cancel_child has
    // returned and the thread is joined, the count is final.
    other.join();
    EXPECT_EQ(runs.load(), 1);
    std::string cause = child.Cause().Message();
    EXPECT_TRUE(cause == "a" || cause == "b") << cause;
  }
}

}  // namespace
}  // namespace base
