/*
 * Provides a socket-backed raw connection for tests and two ways to build a connected pair of
 * them. Reads, writes, deadlines and Close pass to socket_, which owns the descriptor; Read and
 * Write first note the call under mu_, which guards only the counters. A failing setup call prints
 * the system error and aborts, so a test does not go on with half a connection.
 */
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

// perror prints errno, so call this directly after the failing call, before anything else can
// overwrite it.
[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::abort();
}

base::UniqueFd WakeFd() {
  auto wake = NewWakeFd();
  if (!wake) Die("eventfd");
  return std::move(*wake);
}

}  // namespace

SocketConn::SocketConn(base::UniqueFd fd, NetAddr local, NetAddr remote)
    : socket_(std::move(fd), WakeFd()), local_(std::move(local)), remote_(std::move(remote)) {}

base::Result<void> SocketConn::Close() {
  socket_.Shutdown();
  return {};
}

base::Result<size_t> SocketConn::Read(std::span<uint8_t> buf) {
  {
    // The lock ends before socket_.Read, which may block; holding it there would stall Write and
    // ReadCalls. Counting first means a read that blocks or fails is counted too.
    std::lock_guard lock(mu_);
    ++read_calls_;
  }
  return socket_.Read(buf);
}

base::Result<size_t> SocketConn::Write(std::span<const uint8_t> data) {
  {
    std::lock_guard lock(mu_);
    // Records the size asked for before sending, so a failed write leaves an entry as well.
    write_sizes_.push_back(data.size());
  }
  return socket_.Write(data);
}

base::Result<void> SocketConn::SetDeadline(std::optional<base::Time> t) {
  socket_.SetDeadline(t);
  return {};
}

base::Result<void> SocketConn::SetReadDeadline(std::optional<base::Time> t) {
  socket_.SetReadDeadline(t);
  return {};
}

base::Result<void> SocketConn::SetWriteDeadline(std::optional<base::Time> t) {
  socket_.SetWriteDeadline(t);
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
  // A Unix socket pair has no IP addresses, so these are fixed labels. The second end gets them
  // swapped, which makes the remote of one end the local of the other.
  const NetAddr a{.Network = "tcp", .Address = "127.0.0.1:1001"};
  const NetAddr b{.Network = "tcp", .Address = "127.0.0.1:1002"};
  return {std::make_shared<SocketConn>(base::UniqueFd(fds[0]), a, b),
          std::make_shared<SocketConn>(base::UniqueFd(fds[1]), b, a)};
}

namespace {

NetAddr TCPAddrOf(int fd, bool peer) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if ((peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len)) != 0) {
    Die("getsockname");
  }
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  // sin_port is in network byte order: the bytes 0x03 0xE9 print as 1001 after ntohs.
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
  // Port 0 in the zeroed address lets the kernel choose a free port; getsockname then writes the
  // chosen one back into loopback, where connect needs it.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&loopback), len) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&loopback), &len) != 0) {
    Die("listen");
  }
  // The kernel completes the handshake through the listen queue, so this blocking connect can
  // return before accept4 runs, and one thread can do both.
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&loopback), len) != 0) Die("connect");
  base::UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!server) Die("accept");
  const NetAddr client_addr = TCPAddrOf(client.get(), false);
  const NetAddr server_addr = TCPAddrOf(server.get(), false);
  return {std::make_shared<SocketConn>(std::move(client), client_addr, server_addr),
          std::make_shared<SocketConn>(std::move(server), server_addr, client_addr)};
}

}  // namespace p2p::network::testing
