#pragma once

// What a leak of sockets or tasks shows in: the open descriptors, the sockets among them, and the
// threads of this process. Tasks of the process that start once and stay (the system clock's
// timer thread) are there only after their first use: take the baseline after that.

#include <gtest/gtest.h>

#include "base/time.h"

namespace base::testing {

struct ProcessCounts {
  int fds = 0;
  int sockets = 0;
  int threads = 0;

  // Read from /proc/self at this moment.
  [[nodiscard]] static ProcessCounts Now();
};

// Fails when more sockets are open than at `before`, or when more threads run than then and
// `grace` passes without their number falling back: a task whose owner has seen it finish may
// still be on its way out, its thread joined only when its owner goes, and that is no thread
// left behind. Sockets get no grace: closing one takes effect at once.
[[nodiscard]] ::testing::AssertionResult NoSocketOrThreadLeft(const ProcessCounts& before,
                                                              Duration grace = seconds(2));
// Fails when more descriptors of any kind are open than at `before`.
[[nodiscard]] ::testing::AssertionResult NoDescriptorLeft(const ProcessCounts& before);

}  // namespace base::testing
