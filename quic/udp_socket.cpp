#include "quic/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include <fmt/format.h>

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

socklen_t SockLen(const sockaddr_storage& addr) {
  switch (addr.ss_family) {
    case AF_INET:
      return sizeof(sockaddr_in);
    case AF_INET6:
      return sizeof(sockaddr_in6);
    default:
      return sizeof(sockaddr_storage);
  }
}

std::string AddrString(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
    return fmt::format("{}:{}", text, ntohs(in.sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof(text));
    return fmt::format("[{}]:{}", text, ntohs(in6.sin6_port));
  }
  return "<invalid address>";
}

sockaddr_storage MakeAddr(const char* ip, uint16_t port) {
  sockaddr_storage addr{};
  auto& in = reinterpret_cast<sockaddr_in&>(addr);
  if (::inet_pton(AF_INET, ip, &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    return addr;
  }
  auto& in6 = reinterpret_cast<sockaddr_in6&>(addr);
  if (::inet_pton(AF_INET6, ip, &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    return addr;
  }
  return sockaddr_storage{};
}

UdpSocket::UdpSocket(base::UniqueFd fd, base::UniqueFd wake, const sockaddr_storage& local)
    : fd_(std::move(fd)), wake_(std::move(wake)), local_(local), deadline_ns_(kNoDeadline) {}

base::Result<std::shared_ptr<UdpSocket>> UdpSocket::Listen(const sockaddr_storage& local) {
  base::UniqueFd fd(::socket(local.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(SyscallError("socket", errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), SockLen(local)) != 0) {
    return std::unexpected(base::Wrap(SyscallError("bind", errno), AddrString(local)));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return std::unexpected(SyscallError("getsockname", errno));
  }
  base::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return std::unexpected(SyscallError("eventfd", errno));
  return std::make_shared<UdpSocket>(std::move(fd), std::move(wake), bound);
}

base::Result<void> UdpSocket::Close() {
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
  deadline_ns_.store(ns, std::memory_order_release);
  const uint64_t one = 1;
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
      timeout_ms = static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, 1 << 30));
    }
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SyscallError("poll", errno));
    }
    if (fds[1].revents & POLLIN) {
      uint64_t count = 0;
      (void)!::read(wake_.get(), &count, sizeof(count));
      continue;  // the deadline changed: look again
    }
    if (fds[0].revents != 0) return {};
  }
}

base::Result<void> UdpSocket::WaitWritable() {
  pollfd fd = {fd_.get(), POLLOUT, 0};
  while (::poll(&fd, 1, -1) < 0) {
    if (errno != EINTR) return std::unexpected(SyscallError("poll", errno));
  }
  return {};
}

base::Result<size_t> UdpSocket::ReadFrom(std::span<uint8_t> buf, sockaddr_storage& from) {
  for (;;) {
    socklen_t len = sizeof(from);
    const ssize_t n =
        ::recvfrom(fd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(SyscallError("recvfrom", errno));
    if (auto ready = WaitReadable(); !ready) return std::unexpected(ready.error());
  }
}

base::Result<int> UdpSocket::ReadBatch(std::span<mmsghdr> msgs, int flags) {
  for (;;) {
    const int n = ::recvmmsg(fd_.get(), msgs.data(), static_cast<unsigned>(msgs.size()),
                             flags | MSG_DONTWAIT, nullptr);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(SyscallError("recvmmsg", errno));
    if (auto ready = WaitReadable(); !ready) return std::unexpected(ready.error());
  }
}

base::Result<size_t> UdpSocket::WriteMsgUDP(std::span<const uint8_t> b,
                                            std::span<const uint8_t> oob,
                                            const sockaddr_storage& to) {
  iovec iov{const_cast<uint8_t*>(b.data()), b.size()};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_storage*>(&to);
  msg.msg_namelen = SockLen(to);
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

base::Result<size_t> UdpSocket::WriteTo(std::span<const uint8_t> b, const sockaddr_storage& to) {
  return WriteMsgUDP(b, {}, to);
}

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
