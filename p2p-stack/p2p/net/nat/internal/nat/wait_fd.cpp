#include "p2p-stack/p2p/net/nat/internal/nat/wait_fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/unique_fd.h"

namespace p2p::internal::nat {

base::Result<bool> WaitFd(const base::Context& ctx, int fd, short events, base::Time until) {
  // Shared with the cancel callback, which may still run on the cancelling thread after we
  // returned.
  auto wake = std::make_shared<base::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!*wake) return std::unexpected(base::Wrap(base::Errno(errno), "eventfd"));
  base::AfterFuncHandle on_done = base::AfterFunc(ctx, [wake] {
    const uint64_t one = 1;
    (void)!::write(wake->get(), &one, sizeof(one));
  });
  base::ScopeExit stop([&] { on_done.Stop(); });
  for (;;) {
    if (ctx.IsDone()) return std::unexpected(ctx.Cause());
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - base::RealClock().Now());
    if (left.count() <= 0) return false;
    std::array<pollfd, 2> fds = {pollfd{fd, events, 0}, pollfd{wake->get(), POLLIN, 0}};
    const int n =
        ::poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (n < 0 && errno != EINTR) return std::unexpected(base::Wrap(base::Errno(errno), "poll"));
    // An error or hang-up counts as ready: the caller's read reports it.
    if (n > 0 && fds[0].revents != 0) return true;
  }
}

}  // namespace p2p::internal::nat
