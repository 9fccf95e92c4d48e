#include "base/testing/process_counts.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/event.h"
#include "base/task.h"
#include "base/unique_fd.h"

namespace base::testing {
namespace {

// A pipe is a descriptor but no socket; a socket is both; a task is a thread until it is joined.
TEST(ProcessCountsTest, TellsSocketsFromOtherDescriptorsAndCountsThreads) {
  // The process's first thread can start a runtime's own (a sanitizer's), which stays.
  Task([](const Context&) {}).Join();
  const ProcessCounts before = ProcessCounts::Now();
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  EXPECT_EQ(ProcessCounts::Now().fds, before.fds + 2);
  EXPECT_EQ(ProcessCounts::Now().sockets, before.sockets);
  EXPECT_TRUE(NoSocketOrThreadLeft(before));
  EXPECT_FALSE(NoDescriptorLeft(before));

  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock);
  EXPECT_EQ(ProcessCounts::Now().sockets, before.sockets + 1);
  EXPECT_FALSE(NoSocketOrThreadLeft(before, Duration::zero()));
  sock.reset();
  read_end.reset();
  write_end.reset();
  EXPECT_TRUE(NoDescriptorLeft(before));

  {
    Task task([](const Context& ctx) {
      Event never;
      (void)never.Wait(ctx);
    });
    EXPECT_EQ(ProcessCounts::Now().threads, before.threads + 1);
    EXPECT_FALSE(NoSocketOrThreadLeft(before, milliseconds(20))) << "a thread still running";
  }
  EXPECT_TRUE(NoSocketOrThreadLeft(before));
}

}  // namespace
}  // namespace base::testing
