// Values of the runtime that tasks use stay usable while the process ends: a task the owner has
// not stopped yet may still reach them after main returned.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/buffer_pool.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "base/testing/after_exit.h"

namespace base {
namespace {

bool UseRuntimeValues() {
  Buffer buf = SharedBufferPool().Get(100);
  if (!buf || buf.Cap() < 100) return false;
  uint8_t random[8];
  SecureRandom(random);
  // The error constants a task returns on its way out.
  if (kEOF.Message() != "EOF" || kCanceled.Message() != "context canceled") return false;
  return Background().Cause().Message() == "context is not done";
}

TEST(ProcessExitTest, RuntimeValuesOutliveStaticDestruction) {
  EXPECT_EXIT(
      {
        testing::CheckAfterStaticsAreDestroyed(UseRuntimeValues);
        // Made now, after the check was registered: destroyed before it runs, unless never.
        if (!UseRuntimeValues()) std::_Exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace base
