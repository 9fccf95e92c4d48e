/*
 * Runs a test body on a thread that first moves itself into a new network namespace.
 */
#include "base/netlink/testing/netns_thread.h"

#include <sched.h>

#include <cerrno>
#include <thread>

namespace zerla::netlink::testing {

base::Result<void> RunInFreshNetns(const std::function<void()>& body) {
  int unshare_errno = 0;
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      // errno is per thread, so the worker hands its value out through the captured variable.
      unshare_errno = errno;
      return;
    }
    body();
  });
  worker.join();
  if (unshare_errno != 0) {
    return std::unexpected(base::Wrap(base::Errno(unshare_errno), "unshare(CLONE_NEWNET)"));
  }
  return {};
}

}  // namespace zerla::netlink::testing
