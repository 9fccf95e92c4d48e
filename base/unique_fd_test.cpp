/*
 * Follows one /dev/null descriptor through moves and resets until its last owner goes out of
 * scope, then releases another that must outlive its owner.
 */
#include "base/unique_fd.h"

#include <fcntl.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace base {
namespace {

// EBADF is how fcntl reports a number that is not open; other failures count as open.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(UniqueFdTest, ClosesExactlyOnceAcrossMovesAndResets) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(IsOpen(raw));
    c.reset(c.get());  // taking its own descriptor again must not close it
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  {
    UniqueFd d(kept);
    EXPECT_EQ(d.release(), kept);
  }
  EXPECT_TRUE(IsOpen(kept));
  ::close(kept);
}

}  // namespace
}  // namespace base
