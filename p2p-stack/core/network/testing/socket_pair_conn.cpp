/*
 * Implements a raw connection directly on poll, read and send over a Unix socket pair. Read and
 * Write check closed_, copy their deadline under mu_, then alternate between Await and the system
 * call until there is a result. Close sets closed_ before it shuts the socket down, so a Read
 * woken by the shutdown can tell a local close from the peer's.
 */
#include "p2p-stack/core/network/testing/socket_pair_conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/context.h"
#include "base/error.h"

namespace p2p::network::testing {

SocketPairConn::SocketPairConn(base::UniqueFd fd, std::string name)
    : fd_(std::move(fd)), name_(std::move(name)) {}

base::Result<void> SocketPairConn::Close() {
  // The exchange lets exactly one caller through to the shutdown; a second Close gets the error
  // instead.
  if (closed_.exchange(true))
    return std::unexpected(base::Error("use of closed network connection"));
  // Shut down rather than close, so a blocked Read wakes and the number is not reused under it.
  ::shutdown(fd_.get(), SHUT_RDWR);
  return {};
}

// Waits until the socket is ready for `events`, or fails once the deadline passes. No deadline
// means waiting without limit. A timeout or a signal goes round the loop again, and the time left
// is worked out afresh.
base::Result<void> SocketPairConn::Await(short events, std::optional<base::Time> deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline.has_value()) {
      auto left = *deadline - base::Time::clock::now();
      if (left <= base::Duration::zero()) return std::unexpected(base::kDeadlineExceeded);
      // Rounds up: with 0.4 ms left, truncation would give 0 and make poll spin until the
      // deadline, while ceil gives 1.
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd p{fd_.get(), events, 0};
    int r = ::poll(&p, 1, timeout_ms);
    // Hang-up and error conditions count as ready too; the read or send that follows reports them.
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return std::unexpected(base::Errno(errno));
  }
}

base::Result<size_t> SocketPairConn::Read(std::span<uint8_t> buf) {
  if (closed_.load()) return std::unexpected(base::Error("use of closed network connection"));
  std::optional<base::Time> deadline;
  {
    std::lock_guard lock(mu_);
    // The copy holds for this whole call, so a deadline set later applies to the next Read.
    deadline = read_deadline_;
  }
  for (;;) {
    if (auto r = Await(POLLIN, deadline); !r.has_value()) return std::unexpected(r.error());
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      // A shutdown from Close also makes read return 0, so closed_ decides between the two errors.
      if (closed_.load()) return std::unexpected(base::Error("use of closed network connection"));
      return std::unexpected(base::kEOF);
    }
    if (errno != EINTR && errno != EAGAIN) return std::unexpected(base::Errno(errno));
  }
}

base::Result<size_t> SocketPairConn::Write(std::span<const uint8_t> data) {
  if (closed_.load()) return std::unexpected(base::Error("use of closed network connection"));
  std::optional<base::Time> deadline;
  {
    std::lock_guard lock(mu_);
    deadline = write_deadline_;
  }
  size_t sent = 0;
  while (sent < data.size()) {
    if (auto r = Await(POLLOUT, deadline); !r.has_value()) return std::unexpected(r.error());
    // One send may take only part of the data, so the loop resumes at `sent`. MSG_NOSIGNAL turns a
    // lost peer into an EPIPE error rather than a SIGPIPE that would end the process.
    ssize_t n = ::send(fd_.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (errno != EINTR && errno != EAGAIN) {
      return std::unexpected(base::Errno(errno));
    }
  }
  // Reached only when all the data went out, so a failed write adds nothing to the total.
  written_ += sent;
  return sent;
}

base::Result<void> SocketPairConn::SetDeadline(std::optional<base::Time> t) {
  std::lock_guard lock(mu_);
  read_deadline_ = write_deadline_ = t;
  return {};
}

base::Result<void> SocketPairConn::SetReadDeadline(std::optional<base::Time> t) {
  std::lock_guard lock(mu_);
  read_deadline_ = t;
  return {};
}

base::Result<void> SocketPairConn::SetWriteDeadline(std::optional<base::Time> t) {
  std::lock_guard lock(mu_);
  write_deadline_ = t;
  return {};
}

std::pair<std::shared_ptr<SocketPairConn>, std::shared_ptr<SocketPairConn>> NewSocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return {std::make_shared<SocketPairConn>(base::UniqueFd(fds[0]), "a"),
          std::make_shared<SocketPairConn>(base::UniqueFd(fds[1]), "b")};
}

}  // namespace p2p::network::testing
