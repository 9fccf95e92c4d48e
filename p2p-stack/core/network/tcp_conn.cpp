/*
 * Offers blocking TCP calls on top of non-blocking sockets. A PolledSocket pairs a socket with an
 * eventfd, and a wait polls both, so closing or a changed deadline can interrupt it. Operations
 * borrow the descriptor through WithFd, while Close marks the socket closed, raises the eventfd
 * and takes the use_ lock before it releases the descriptor. Dialling, listening and accepting
 * create the sockets and read their endpoints back from the kernel before wrapping them in a
 * TcpConn or TcpListener.
 */
#include "p2p-stack/core/network/tcp_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/full_io.h"
#include "p2p-stack/core/network/net_addr.h"

namespace p2p::network {
namespace {

// Payload of the expired-deadline error. Expiry leaves the socket open, so reads and writes can go
// on once a later deadline is set.
struct TimeoutError {
  [[nodiscard]] bool Timeout() const { return true; }
  [[nodiscard]] bool Temporary() const { return true; }
};

// Adds 1 to the eventfd counter, which makes it readable. Raises add up until one read resets
// them; a write refused because the counter is full can be ignored, as the descriptor is readable
// by then.
void Raise(int wake) {
  const uint64_t one = 1;
  (void)!::write(wake, &one, sizeof one);
}

// Waits for `events` on `fd` or for `wake`; true when `fd` is ready.
base::Result<bool> PollPair(int fd, short events, int wake, std::optional<base::Time> deadline) {
  int timeout_ms = -1;
  if (deadline) {
    const auto left = *deadline - base::Time::clock::now();
    if (left <= base::Duration::zero()) {
      return std::unexpected(base::Error(TimeoutError{}, "i/o timeout"));
    }
    // Rounded up, since 0.4 ms cut down to 0 would make poll return at once and the caller spin
    // until the deadline.
    timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }
  pollfd fds[2] = {{.fd = fd, .events = events, .revents = 0},
                   {.fd = wake, .events = POLLIN, .revents = 0}};
  const int n = ::poll(fds, 2, timeout_ms);
  if (n < 0 && errno != EINTR) return std::unexpected(base::Errno(errno));
  // A timeout, a signal or a wake-up alone gives false; after a timeout the caller's next round
  // finds no time left and gets the error. POLLERR and POLLHUP count as ready, so the system call
  // that follows reports the cause.
  return n > 0 && fds[0].revents != 0;
}

std::optional<base::Endpoint> SockName(int fd, bool peer) {
  base::SockAddrBuffer buf;
  socklen_t len = base::SockAddrBuffer::Capacity();
  const int rc = peer ? ::getpeername(fd, buf.Addr(), &len) : ::getsockname(fd, buf.Addr(), &len);
  if (rc != 0) return std::nullopt;
  return buf.ToEndpoint(len);
}

NetAddr TcpNetAddr(const base::Endpoint& e) {
  return NetAddr{.Network = "tcp", .Address = e.String()};
}

multiaddr::Multiaddr TcpMultiaddr(const base::Endpoint& e) {
  return FromNetAddr(TcpNetAddr(e)).value_or(multiaddr::Multiaddr());
}

// The protocol number of Multipath TCP sockets, which older C library headers lack.
constexpr int kIpprotoMptcp = 262;

base::Result<base::UniqueFd> NewSocket(const base::Endpoint& addr, const SocketControl& control) {
  base::UniqueFd fd(::socket(addr.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(base::Errno(errno));
  if (addr.Family() == AF_INET6) {
    // An IPv6 socket serves IPv6 only, as the address family it was asked for says.
    const int on = 1;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  // Runs before bind, connect and listen, because options such as SO_REUSEADDR have to be set
  // before the bind to affect it.
  if (control) {
    if (auto ok = control(fd.get()); !ok) return std::unexpected(ok.error());
  }
  return fd;
}

}  // namespace

base::Error ErrNetClosing() { return base::Error("use of closed network connection"); }

base::Result<base::UniqueFd> NewWakeFd() {
  // Non-blocking, so draining a counter that another waiter has already emptied returns at once
  // instead of hanging.
  base::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return std::unexpected(base::Errno(errno));
  return wake;
}

PolledSocket::PolledSocket(base::UniqueFd fd, base::UniqueFd wake)
    : fd_(std::move(fd)), wake_(std::move(wake)) {}

PolledSocket::~PolledSocket() = default;

// The order matters: the wake-up makes a blocked operation return, and only then can use_ be taken
// exclusively. Releasing the descriptor earlier could let the kernel reuse its number while an
// operation still works with it.
void PolledSocket::Close() {
  if (!closed_.exchange(true)) Raise(wake_.get());
  std::unique_lock lock(use_);
  fd_.reset();
}

// Ends traffic in both directions but keeps the descriptor, so Close is still needed to release
// it. After Close or an earlier Shutdown it does nothing.
void PolledSocket::Shutdown() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_.get(), SHUT_RDWR);
  Raise(wake_.get());
}

void PolledSocket::Wake() const { Raise(wake_.get()); }

// The deadline comes as a function and not as a value, so each round of the loop polls with the
// latest one.
base::Result<void> PolledSocket::Await(int fd, short events, const DeadlineFn& deadline) const {
  while (true) {
    if (closed_.load()) return std::unexpected(ErrNetClosing());
    auto ready = PollPair(fd, events, wake_.get(), deadline());
    if (!ready) return std::unexpected(ready.error());
    if (*ready) return {};
    // A wake-up that is not Close's (closed_ is set before Close raises it) only asks to read
    // the deadline again; draining it keeps the next poll from spinning.
    if (!closed_.load()) {
      uint64_t count = 0;
      (void)!::read(wake_.get(), &count, sizeof count);
    }
  }
}

void PolledSocket::SetDeadline(std::optional<base::Time> t) {
  {
    std::lock_guard lock(mu_);
    read_deadline_ = t;
    write_deadline_ = t;
  }
  // Raised after the store, otherwise a woken waiter could read the old deadline again and go back
  // to sleep on it.
  Wake();
}

void PolledSocket::SetReadDeadline(std::optional<base::Time> t) {
  {
    std::lock_guard lock(mu_);
    read_deadline_ = t;
  }
  Wake();
}

void PolledSocket::SetWriteDeadline(std::optional<base::Time> t) {
  {
    std::lock_guard lock(mu_);
    write_deadline_ = t;
  }
  Wake();
}

base::Result<void> PolledSocket::Await(int fd, short events) const {
  return Await(fd, events, [] { return std::optional<base::Time>(); });
}

base::Result<size_t> PolledSocket::Read(std::span<uint8_t> buf) const {
  const auto deadline = [this] {
    std::lock_guard lock(mu_);
    return read_deadline_;
  };
  return WithFd([&](int fd) -> base::Result<size_t> {
    while (true) {
      if (auto ok = Await(fd, POLLIN, deadline); !ok) return std::unexpected(ok.error());
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      // Zero bytes mean the peer finished sending only if there was room to read into; an empty
      // buffer gives 0 instead.
      if (n == 0 && !buf.empty()) return std::unexpected(base::kEOF);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EAGAIN && errno != EINTR) return std::unexpected(base::Errno(errno));
    }
  });
}

// Loops until the kernel has accepted all bytes: if the first send takes 4 of 10, done is 4 and
// the next send offers the last 6. An error is returned without the count sent so far.
base::Result<size_t> PolledSocket::Write(std::span<const uint8_t> data) const {
  const auto deadline = [this] {
    std::lock_guard lock(mu_);
    return write_deadline_;
  };
  return WithFd([&](int fd) -> base::Result<size_t> {
    size_t done = 0;
    while (done < data.size()) {
      if (auto ok = Await(fd, POLLOUT, deadline); !ok) return std::unexpected(ok.error());
      // MSG_NOSIGNAL turns a write to a connection the peer has closed into EPIPE, instead of a
      // SIGPIPE that by default ends the process.
      const ssize_t n =
          ::send(fd, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<size_t>(n);
      } else if (errno != EAGAIN && errno != EINTR) {
        return std::unexpected(base::Errno(errno));
      }
    }
    return done;
  });
}

// Moves chunks of up to 32 KiB until src reports its end, which counts as success, and returns the
// bytes written. Neither connection is closed here.
base::Result<int64_t> CopyConn(RawConn& dst, RawConn& src) {
  std::vector<uint8_t> buf(32 * 1024);
  int64_t total = 0;
  while (true) {
    auto n = src.Read(buf);
    if (!n) {
      if (n.error().Is(base::kEOF)) return total;
      return std::unexpected(n.error());
    }
    if (auto ok = base::WriteFull(dst, base::ByteSpan(buf.data(), *n)); !ok) {
      return std::unexpected(ok.error());
    }
    total += static_cast<int64_t>(*n);
  }
}

// Takes over a connected socket. The endpoints are stored, so the address getters need no system
// call and still answer after Close.
base::Result<std::shared_ptr<TcpConn>> TcpConn::FromFd(base::UniqueFd fd) {
  auto local = SockName(fd.get(), false);
  auto remote = SockName(fd.get(), true);
  if (!local || !remote) return std::unexpected(base::Errno(errno ? errno : ENOTCONN));
  auto wake = NewWakeFd();
  if (!wake) return std::unexpected(wake.error());
  return std::make_shared<TcpConn>(std::move(fd), std::move(*wake), *local, *remote);
}

TcpConn::TcpConn(base::UniqueFd fd, base::UniqueFd wake, base::Endpoint local,
                 base::Endpoint remote)
    : socket_(std::move(fd), std::move(wake)), local_(local), remote_(remote) {}

base::Result<void> TcpConn::Close() {
  socket_.Close();
  return {};
}

base::Result<void> TcpConn::CloseRead() {
  return socket_.WithFd([](int fd) -> base::Result<void> {
    if (::shutdown(fd, SHUT_RD) != 0) return std::unexpected(base::Errno(errno));
    return {};
  });
}

base::Result<void> TcpConn::CloseWrite() {
  return socket_.WithFd([](int fd) -> base::Result<void> {
    if (::shutdown(fd, SHUT_WR) != 0) return std::unexpected(base::Errno(errno));
    return {};
  });
}

NetAddr TcpConn::LocalAddr() const { return TcpNetAddr(local_); }
NetAddr TcpConn::RemoteAddr() const { return TcpNetAddr(remote_); }
multiaddr::Multiaddr TcpConn::LocalMultiaddr() const { return TcpMultiaddr(local_); }
multiaddr::Multiaddr TcpConn::RemoteMultiaddr() const { return TcpMultiaddr(remote_); }

// Asks the kernel for the socket's protocol: 262 gives true, plain TCP's 6 gives false.
base::Result<bool> TcpConn::MultipathTCP() const {
  int protocol = 0;
  auto got = GetSockOpt(SOL_SOCKET, SO_PROTOCOL,
                        std::span(reinterpret_cast<uint8_t*>(&protocol), sizeof protocol));
  if (!got) return std::unexpected(got.error());
  return protocol == kIpprotoMptcp;
}

base::Result<int64_t> TcpConn::ReadFrom(RawConn& src) { return CopyConn(*this, src); }
base::Result<int64_t> TcpConn::WriteTo(RawConn& dst) { return CopyConn(dst, *this); }

base::Result<void> TcpConn::SetNoDelay(bool on) {
  const int value = on ? 1 : 0;
  return SetOpt(IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
}

// The descriptor is only lent for the call: control must neither close nor keep it, since the
// PolledSocket owns it.
base::Result<void> TcpConn::SyscallConn(const std::function<void(int fd)>& control) {
  return socket_.WithFd([&](int fd) -> base::Result<void> {
    control(fd);
    return {};
  });
}

base::Result<size_t> TcpConn::Read(std::span<uint8_t> buf) { return socket_.Read(buf); }

base::Result<size_t> TcpConn::Write(std::span<const uint8_t> data) { return socket_.Write(data); }

base::Result<void> TcpConn::SetDeadline(std::optional<base::Time> t) {
  socket_.SetDeadline(t);
  return {};
}

base::Result<void> TcpConn::SetReadDeadline(std::optional<base::Time> t) {
  socket_.SetReadDeadline(t);
  return {};
}

base::Result<void> TcpConn::SetWriteDeadline(std::optional<base::Time> t) {
  socket_.SetWriteDeadline(t);
  return {};
}

base::Result<void> TcpConn::SetOpt(int level, int option, const void* value, socklen_t len) {
  return socket_.WithFd([&](int fd) -> base::Result<void> {
    if (::setsockopt(fd, level, option, value, len) != 0) {
      return std::unexpected(base::Errno(errno));
    }
    return {};
  });
}

// A negative value turns lingering off. Zero gives {1, 0}, which makes close drop unsent data and
// reset the connection, and 5 gives {1, 5}, a limit of five seconds.
base::Result<void> TcpConn::SetLinger(int seconds) {
  const linger l{.l_onoff = seconds >= 0 ? 1 : 0, .l_linger = std::max(seconds, 0)};
  return SetOpt(SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

base::Result<void> TcpConn::SetKeepAlive(bool on) {
  const int value = on ? 1 : 0;
  return SetOpt(SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value);
}

// Whole seconds, rounded up and at least 1: 1500 ms becomes 2 and zero becomes 1. The figure
// serves both as the gap between probes and as the idle time before the first; SetKeepAlive
// switches probing on separately.
base::Result<void> TcpConn::SetKeepAlivePeriod(base::Duration period) {
  const int secs = static_cast<int>(
      std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(period).count()));
  if (auto ok = SetOpt(IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs); !ok) return ok;
  return SetOpt(IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
}

base::Result<size_t> TcpConn::GetSockOpt(int level, int option, std::span<uint8_t> buf) const {
  return socket_.WithFd([&](int fd) -> base::Result<size_t> {
    socklen_t len = static_cast<socklen_t>(buf.size());
    if (::getsockopt(fd, level, option, buf.data(), &len) != 0) {
      return std::unexpected(base::Errno(errno));
    }
    return static_cast<size_t>(len);
  });
}

TcpListener::TcpListener(base::UniqueFd fd, base::UniqueFd wake, base::Endpoint local)
    : socket_(std::move(fd), std::move(wake)), local_(local) {}

base::Result<std::shared_ptr<RawConn>> TcpListener::Accept() {
  return socket_.WithFd([&](int fd) -> base::Result<std::shared_ptr<RawConn>> {
    while (true) {
      if (auto ok = socket_.Await(fd, POLLIN); !ok) {
        return std::unexpected(ok.error());
      }
      // On Linux accepted sockets do not inherit the listener's non-blocking and close-on-exec
      // flags, so they are asked for again.
      base::UniqueFd conn(::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (conn) {
        // A connection reset before we got to it has no peer address: take the next one.
        auto made = TcpConn::FromFd(std::move(conn));
        if (made) return std::shared_ptr<RawConn>(std::move(*made));
        continue;
      }
      // These three only mean there is no connection to return yet: another accept took it, a
      // signal came in or the peer gave up.
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        return std::unexpected(base::Errno(errno));
      }
    }
  });
}

NetAddr TcpListener::Addr() const { return TcpNetAddr(local_); }

base::Result<void> TcpListener::Close() {
  socket_.Close();
  return {};
}

base::Result<std::shared_ptr<TcpConn>> DialTcp(const base::Context& ctx,
                                               const base::Endpoint& remote,
                                               const std::optional<base::Endpoint>& local,
                                               const SocketControl& control) {
  if (ctx.IsDone()) return std::unexpected(ctx.Cause());
  auto fd = NewSocket(remote, control);
  if (!fd) return std::unexpected(fd.error());
  if (local && ::bind(fd->get(), local->SockAddr(), local->SockLen()) != 0) {
    return std::unexpected(base::Errno(errno));
  }
  auto wake = NewWakeFd();
  if (!wake) return std::unexpected(wake.error());
  if (::connect(fd->get(), remote.SockAddr(), remote.SockLen()) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(base::Errno(errno));
    // The wake-up outlives this call when the context ends while it returns.
    auto shared_wake = std::make_shared<base::UniqueFd>(std::move(*wake));
    base::AfterFuncHandle stop = base::AfterFunc(ctx, [shared_wake] { Raise(shared_wake->get()); });
    base::ScopeExit unregister([&] { stop.Stop(); });
    while (true) {
      auto ready = PollPair(fd->get(), POLLOUT, shared_wake->get(), std::nullopt);
      if (!ready) return std::unexpected(ready.error());
      // Checked before readiness, so a context that has ended wins even over a connection that has
      // just completed.
      if (ctx.IsDone()) return std::unexpected(ctx.Cause());
      if (*ready) break;
    }
    // Writable only says that the attempt is over; SO_ERROR tells how it ended, with 0 for
    // success.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd->get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return std::unexpected(base::Errno(err));
    // The first eventfd is shared with the callback, which may still raise it, so the connection
    // gets a fresh one without stray wake-ups.
    wake = NewWakeFd();
    if (!wake) return std::unexpected(wake.error());
  }
  auto bound = SockName(fd->get(), false);
  auto peer = SockName(fd->get(), true);
  if (!bound || !peer) return std::unexpected(base::Errno(errno ? errno : ENOTCONN));
  return std::make_shared<TcpConn>(std::move(*fd), std::move(*wake), *bound, *peer);
}

base::Result<std::shared_ptr<TcpListener>> ListenTcp(const base::Endpoint& local,
                                                     const SocketControl& control) {
  auto fd = NewSocket(local, control);
  if (!fd) return std::unexpected(fd.error());
  if (::bind(fd->get(), local.SockAddr(), local.SockLen()) != 0 ||
      ::listen(fd->get(), SOMAXCONN) != 0) {
    return std::unexpected(base::Errno(errno));
  }
  // Read back after the bind, since port 0 lets the kernel choose and Addr has to report the port
  // really in use.
  auto bound = SockName(fd->get(), false);
  if (!bound) return std::unexpected(base::Errno(errno));
  auto wake = NewWakeFd();
  if (!wake) return std::unexpected(wake.error());
  return std::make_shared<TcpListener>(std::move(*fd), std::move(*wake), *bound);
}

}  // namespace p2p::network
