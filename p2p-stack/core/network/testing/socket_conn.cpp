#include "p2p-stack/core/network/testing/socket_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/error.h"

namespace p2p::network::testing {
namespace {

struct TimeoutError {
  [[nodiscard]] bool Timeout() const { return true; }
  [[nodiscard]] bool Temporary() const { return true; }
};

base::Error Closed() { return base::Error("use of closed network connection"); }

}  // namespace

SocketConn::SocketConn(base::UniqueFd fd, NetAddr local, NetAddr remote)
    : fd_(std::move(fd)), local_(std::move(local)), remote_(std::move(remote)) {}

base::Result<void> SocketConn::Close() {
  // Shutting down, not closing, the descriptor wakes the blocked calls without letting the
  // number be reused under them; the descriptor itself goes with the object.
  if (!closed_.exchange(true)) ::shutdown(fd_.get(), SHUT_RDWR);
  return {};
}

base::Result<void> SocketConn::Await(short events, std::optional<base::Time> deadline) const {
  while (true) {
    if (closed_.load()) return std::unexpected(Closed());
    int timeout_ms = -1;
    if (deadline) {
      const auto left = *deadline - base::Time::clock::now();
      if (left <= base::Duration::zero()) {
        return std::unexpected(base::Error(TimeoutError{}, "i/o timeout"));
      }
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd p{.fd = fd_.get(), .events = events, .revents = 0};
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno != EINTR) return std::unexpected(base::Errno(errno));
    if (n > 0) return {};
  }
}

base::Result<size_t> SocketConn::Read(std::span<uint8_t> buf) {
  std::optional<base::Time> deadline;
  {
    std::lock_guard lock(mu_);
    ++read_calls_;
    deadline = read_deadline_;
  }
  while (true) {
    if (auto ok = Await(POLLIN, deadline); !ok) return std::unexpected(ok.error());
    const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (closed_.load()) return std::unexpected(Closed());
    if (n == 0 && !buf.empty()) return std::unexpected(base::kEOF);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EAGAIN && errno != EINTR) return std::unexpected(base::Errno(errno));
  }
}

base::Result<size_t> SocketConn::Write(std::span<const uint8_t> data) {
  std::optional<base::Time> deadline;
  {
    std::lock_guard lock(mu_);
    write_sizes_.push_back(data.size());
    deadline = write_deadline_;
  }
  size_t done = 0;
  while (done < data.size()) {
    if (auto ok = Await(POLLOUT, deadline); !ok) return std::unexpected(ok.error());
    const ssize_t n =
        ::send(fd_.get(), data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (closed_.load()) return std::unexpected(Closed());
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (errno != EAGAIN && errno != EINTR) {
      return std::unexpected(base::Errno(errno));
    }
  }
  return done;
}

base::Result<void> SocketConn::SetDeadline(std::optional<base::Time> t) {
  std::lock_guard lock(mu_);
  read_deadline_ = t;
  write_deadline_ = t;
  return {};
}

base::Result<void> SocketConn::SetReadDeadline(std::optional<base::Time> t) {
  std::lock_guard lock(mu_);
  read_deadline_ = t;
  return {};
}

base::Result<void> SocketConn::SetWriteDeadline(std::optional<base::Time> t) {
  std::lock_guard lock(mu_);
  write_deadline_ = t;
  return {};
}

size_t SocketConn::ReadCalls() const {
  std::lock_guard lock(mu_);
  return read_calls_;
}

std::vector<size_t> SocketConn::WriteSizes() const {
  std::lock_guard lock(mu_);
  return write_sizes_;
}

void SocketConn::ResetCounts() {
  std::lock_guard lock(mu_);
  read_calls_ = 0;
  write_sizes_.clear();
}

std::pair<std::shared_ptr<SocketConn>, std::shared_ptr<SocketConn>> SocketConnPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    std::perror("socketpair");
    std::abort();
  }
  const NetAddr a{.Network = "tcp", .Address = "127.0.0.1:1001"};
  const NetAddr b{.Network = "tcp", .Address = "127.0.0.1:1002"};
  return {std::make_shared<SocketConn>(base::UniqueFd(fds[0]), a, b),
          std::make_shared<SocketConn>(base::UniqueFd(fds[1]), b, a)};
}

namespace {

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::abort();
}

NetAddr TCPAddrOf(int fd, bool peer) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if ((peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len)) != 0) {
    Die("getsockname");
  }
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return NetAddr{.Network = "tcp", .Address = fmt::format("{}:{}", ip, ntohs(sa.sin_port))};
}

}  // namespace

std::pair<std::shared_ptr<SocketConn>, std::shared_ptr<SocketConn>> TCPConnPair() {
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  base::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener || !client) Die("socket");
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof loopback;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&loopback), len) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&loopback), &len) != 0) {
    Die("listen");
  }
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&loopback), len) != 0) Die("connect");
  base::UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!server) Die("accept");
  const NetAddr client_addr = TCPAddrOf(client.get(), false);
  const NetAddr server_addr = TCPAddrOf(server.get(), false);
  return {std::make_shared<SocketConn>(std::move(client), client_addr, server_addr),
          std::make_shared<SocketConn>(std::move(server), server_addr, client_addr)};
}

}  // namespace p2p::network::testing
