/*
 * Turns non-blocking UDP system calls into blocking ones: a call that is interrupted is repeated,
 * and one that finds the socket not ready waits in poll and tries again. Reads wait on the socket
 * and an eventfd together, limited by an atomic deadline; writes wait on the socket alone and
 * without a limit. SetReadDeadline stores the deadline and then signals the eventfd, which sends a
 * waiting reader back to load the new value.
 */
#include "quic/udp_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include "base/context.h"

namespace quic {
namespace {

constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             base::Time::clock::now().time_since_epoch())
      .count();
}

}  // namespace

UdpSocket::UdpSocket(base::UniqueFd fd, base::UniqueFd wake, const base::Endpoint& local)
    : fd_(std::move(fd)), wake_(std::move(wake)), local_(local), deadline_ns_(kNoDeadline) {}

base::Result<std::shared_ptr<UdpSocket>> UdpSocket::Listen(const base::Endpoint& local) {
  base::UniqueFd fd(::socket(local.Family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(SyscallError("socket", errno));
  if (::bind(fd.get(), local.SockAddr(), local.SockLen()) != 0) {
    return std::unexpected(base::Wrap(SyscallError("bind", errno), local.String()));
  }
  base::SockAddrBuffer name;
  socklen_t len = name.Capacity();
  if (::getsockname(fd.get(), name.Addr(), &len) != 0) {
    return std::unexpected(SyscallError("getsockname", errno));
  }
  // Binding to port 0 lets the kernel choose, so the address is read back to give LocalAddr the
  // real port.
  const base::Endpoint bound = name.ToEndpoint(len).value_or(local);
  // Non-blocking, so that neither signalling a full counter nor reading an empty one can hang.
  base::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return std::unexpected(SyscallError("eventfd", errno));
  return std::make_shared<UdpSocket>(std::move(fd), std::move(wake), bound);
}

base::Result<void> UdpSocket::Close() {
  // The descriptor is given up before closing, so a second Close gets EBADF and cannot close a
  // number that has been reused since.
  const int fd = fd_.release();
  if (fd < 0) return std::unexpected(SyscallError("close", EBADF));
  if (::close(fd) != 0) return std::unexpected(SyscallError("close", errno));
  return {};
}

base::Result<void> UdpSocket::SetReadDeadline(base::Time deadline) {
  const int64_t ns =
      deadline == base::Time::max()
          ? kNoDeadline
          : std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch())
                .count();
  // Stored before the signal: the other way round, a reader could consume the wake-up, load the
  // old deadline and go back to sleep on it.
  deadline_ns_.store(ns, std::memory_order_release);
  if (!wake_) return {};
  const uint64_t one = 1;
  // EAGAIN means that the counter is full; the eventfd is then readable already and the reader
  // wakes anyway.
  if (::write(wake_.get(), &one, sizeof(one)) < 0 && errno != EAGAIN) {
    return std::unexpected(SyscallError("write", errno));
  }
  return {};
}

base::Result<void> UdpSocket::WaitReadable() {
  for (;;) {
    const int64_t deadline = deadline_ns_.load(std::memory_order_acquire);
    int timeout_ms = -1;
    if (deadline != kNoDeadline) {
      const int64_t left = deadline - NowNs();
      if (left <= 0) return std::unexpected(base::kDeadlineExceeded);
      // Rounded up to whole milliseconds: 1,500,000 ns become 2 ms and 1 ns becomes 1 ms. Rounding
      // down would give 0 and spin until the deadline. The cap of 1 << 30 keeps the value within
      // an int; a longer wait just takes another round.
      timeout_ms = static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, 1 << 30));
    }
    // poll passes over an empty wake (-1).
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SyscallError("poll", errno));
    }
    if (fds[1].revents & POLLIN) {
      // One read resets the counter, however many changes were signalled; left unread, it would
      // make every later poll return at once.
      uint64_t count = 0;
      (void)!::read(wake_.get(), &count, sizeof(count));
      continue;  // the deadline changed: look again
    }
    // Error events count as readable too, as the following receive call then reports the error.
    // After a timeout nothing is set, and the next round finds the deadline passed.
    if (fds[0].revents != 0) return {};
  }
}

// The read deadline and the eventfd play no part here, so SetReadDeadline does not stop a blocked
// write.
base::Result<void> UdpSocket::WaitWritable() {
  pollfd fd = {fd_.get(), POLLOUT, 0};
  while (::poll(&fd, 1, -1) < 0) {
    if (errno != EINTR) return std::unexpected(SyscallError("poll", errno));
  }
  return {};
}

base::Result<size_t> UdpSocket::ReadFrom(std::span<uint8_t> buf, base::Endpoint& from) {
  for (;;) {
    base::SockAddrBuffer name;
    socklen_t len = name.Capacity();
    // A datagram longer than buf is cut to fit without notice, and a result of 0 is an empty
    // datagram, not an end.
    const ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0, name.Addr(), &len);
    if (n >= 0) {
      from = name.ToEndpoint(len).value_or(base::Endpoint());
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(SyscallError("recvfrom", errno));
    if (auto ready = WaitReadable(); !ready) return std::unexpected(ready.error());
  }
}

base::Result<int> UdpSocket::ReadBatch(std::span<mmsghdr> msgs, int flags) {
  // A batch that came back short emptied the queue: the next read would most likely fail with
  // EAGAIN, so wait first. Under a deadline the read goes first, so that a packet that is there
  // is still handed out after the deadline passed.
  if (drained_.load(std::memory_order_relaxed) &&
      deadline_ns_.load(std::memory_order_acquire) == kNoDeadline) {
    if (auto ready = WaitReadable(); !ready) return std::unexpected(ready.error());
  }
  for (;;) {
    const int n = ::recvmmsg(fd_.get(), msgs.data(), static_cast<unsigned>(msgs.size()),
                             flags | MSG_DONTWAIT, nullptr);
    if (n >= 0) {
      // With room for 8 messages, getting 3 sets the flag and the next call may wait first;
      // getting 8 clears it, as more may be queued.
      drained_.store(static_cast<size_t>(n) < msgs.size(), std::memory_order_relaxed);
      return n;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(SyscallError("recvmmsg", errno));
    if (auto ready = WaitReadable(); !ready) return std::unexpected(ready.error());
  }
}

base::Result<size_t> UdpSocket::WriteMsgUDP(std::span<const uint8_t> b,
                                            std::span<const uint8_t> oob,
                                            const base::Endpoint& to) {
  // The casts only satisfy the C structs, which have no const pointers; sendmsg does not write to
  // these buffers.
  iovec iov{const_cast<uint8_t*>(b.data()), b.size()};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.SockAddr());
  msg.msg_namelen = to.SockLen();
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!oob.empty()) {
    msg.msg_control = const_cast<uint8_t*>(oob.data());
    msg.msg_controllen = oob.size();
  }
  for (;;) {
    const ssize_t n = ::sendmsg(fd_.get(), &msg, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(SyscallError("sendmsg", errno));
    if (auto ready = WaitWritable(); !ready) return std::unexpected(ready.error());
  }
}

base::Result<int> UdpSocket::WriteBatch(std::span<mmsghdr> msgs) {
  for (;;) {
    const int n = ::sendmmsg(fd_.get(), msgs.data(), static_cast<unsigned>(msgs.size()), 0);
    // May be fewer than msgs.size(); the caller has to send the rest.
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(SyscallError("sendmmsg", errno));
    if (auto ready = WaitWritable(); !ready) return std::unexpected(ready.error());
  }
}

base::Result<size_t> UdpSocket::WriteTo(std::span<const uint8_t> b, const base::Endpoint& to) {
  return WriteMsgUDP(b, {}, to);
}

// Linux limits the size to a system maximum without an error, so success does not mean that all of
// it was granted. The same holds for the write buffer.
base::Result<void> UdpSocket::SetReadBuffer(int bytes) {
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) != 0) {
    return std::unexpected(SyscallError("setsockopt", errno));
  }
  return {};
}

base::Result<void> UdpSocket::SetWriteBuffer(int bytes) {
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) != 0) {
    return std::unexpected(SyscallError("setsockopt", errno));
  }
  return {};
}

}  // namespace quic
