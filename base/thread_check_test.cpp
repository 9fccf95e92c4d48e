/*
 * Walks one ThreadCheck through unbound, bound and unbound again, calling it from a second thread.
 */
#include "base/thread_check.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

TEST(ThreadCheckDeathTest, OnlyTheOwnerPassesWhileBound) {
  if (!ZERLA_DEBUG_CHECKS_LIVE) GTEST_SKIP() << "debug checks are compiled out of this build";
  ThreadCheck check;
  auto elsewhere = [&] { std::thread([&] { check.Check("elsewhere"); }).join(); };
  elsewhere();  // unbound: any thread
  check.Bind();
  check.Check("owner");
  // The death runs in a child process, so this one goes on to Unbind().
  EXPECT_DEATH(elsewhere(), "BUG: elsewhere called off its owning thread");
  check.Unbind();
  elsewhere();
}

}  // namespace
}  // namespace base
