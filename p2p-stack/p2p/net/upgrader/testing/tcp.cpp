/*
 * Opens real IPv4 TCP sockets on loopback for upgrader tests. ListenTcp binds and wraps a
 * listening socket, whose address a test passes to DialTcp; both dialed and accepted sockets
 * become a SocketConn through NewTcpConn. Descriptors are held in UniqueFd, so an early error
 * return closes them.
 */
#include "p2p-stack/p2p/net/upgrader/testing/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

namespace p2p::upgrader::testing {

namespace {

using network::testing::SocketConn;

network::NetAddr AddrOf(int fd, bool peer) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // A failed lookup, such as for a peer that has already gone, gives an empty address instead of
  // an error.
  if (rc != 0) return {"tcp", ""};
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, host, sizeof(host));
  return {"tcp", fmt::format("{}:{}", host, ntohs(sa.sin_port))};
}

// A TCP socket with the test connection's blocking I/O and deadlines, and its TCP addresses.
std::shared_ptr<network::RawConn> NewTcpConn(base::UniqueFd fd) {
  // Both addresses are read before the descriptor is moved away in the return.
  network::NetAddr local = AddrOf(fd.get(), false);
  network::NetAddr remote = AddrOf(fd.get(), true);
  return std::make_shared<SocketConn>(std::move(fd), std::move(local), std::move(remote));
}

class TcpListener final : public network::RawListener {
 public:
  // The address is read from fd_, not from the moved parameter; this works because fd_ is declared
  // before addr_.
  explicit TcpListener(base::UniqueFd fd) : fd_(std::move(fd)), addr_(AddrOf(fd_.get(), false)) {}

  base::Result<std::shared_ptr<network::RawConn>> Accept() override {
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    // Checked before the result of accept4, so a connection that arrives during Close is dropped
    // and not returned. The upgrader's listener looks for this error text to report a normal
    // close.
    if (closed_.load()) {
      if (fd >= 0) ::close(fd);
      return std::unexpected(base::Error("use of closed network connection"));
    }
    if (fd < 0) return std::unexpected(base::Errno(errno));
    return NewTcpConn(base::UniqueFd(fd));
  }
  network::NetAddr Addr() const override { return addr_; }
  // Shutting the socket down wakes a blocked accept4 on Linux. The descriptor itself stays open
  // until destruction, so its number can't be reused while Accept still runs on it.
  base::Result<void> Close() override {
    if (closed_.exchange(true)) return {};
    ::shutdown(fd_.get(), SHUT_RDWR);
    return {};
  }

 private:
  base::UniqueFd fd_;
  network::NetAddr addr_;
  std::atomic<bool> closed_{false};
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

}  // namespace

base::Result<std::shared_ptr<network::RawListener>> ListenTcp() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(base::Errno(errno));
  // Port 0 lets the kernel choose; the listener's constructor reads the chosen port back from the
  // socket.
  sockaddr_in sa = Loopback(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::listen(fd.get(), 64) != 0) {
    return std::unexpected(base::Errno(errno));
  }
  return std::make_shared<TcpListener>(std::move(fd));
}

base::Result<std::shared_ptr<network::RawConn>> DialTcp(const network::NetAddr& to) {
  auto colon = to.Address.rfind(':');
  auto port = static_cast<uint16_t>(std::stoi(to.Address.substr(colon + 1)));
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(base::Errno(errno));
  sockaddr_in sa = Loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    return std::unexpected(base::Errno(errno));
  }
  return NewTcpConn(std::move(fd));
}

}  // namespace p2p::upgrader::testing
