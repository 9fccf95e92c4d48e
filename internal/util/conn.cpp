#include "internal/util/conn.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/unique_fd.h"

namespace zerla::util {
namespace {

struct TimeoutPayload {
  [[nodiscard]] bool Timeout() const { return true; }
  [[nodiscard]] bool Temporary() const { return true; }
};

// Waits until `fd` is ready for `events`; false when the deadline passed first.
base::Result<bool> WaitReady(int fd, short events, std::optional<base::Time> deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::RealClock().Now());
      if (left.count() <= 0) return false;
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd pfd{.fd = fd, .events = events, .revents = 0};
    int n = ::poll(&pfd, 1, timeout_ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return std::unexpected(base::Wrap(base::Errno(errno), "poll"));
  }
}

class TcpConn final : public Conn {
 public:
  explicit TcpConn(base::UniqueFd fd) : fd_(std::move(fd)) {}

  base::Result<size_t> Read(std::span<uint8_t> buf, std::optional<base::Time> deadline) override {
    for (;;) {
      ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return std::unexpected(base::Wrap(base::Errno(errno), "read"));
      auto ready = WaitReady(fd_.get(), POLLIN, deadline);
      if (!ready) return std::unexpected(ready.error());
      if (!*ready) return std::unexpected(base::Wrap(IOTimeout(), "read"));
    }
  }

  base::Result<size_t> Write(std::span<const uint8_t> data,
                             std::optional<base::Time> deadline) override {
    for (;;) {
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return std::unexpected(base::Wrap(base::Errno(errno), "write"));
      auto ready = WaitReady(fd_.get(), POLLOUT, deadline);
      if (!ready) return std::unexpected(ready.error());
      if (!*ready) return std::unexpected(base::Wrap(IOTimeout(), "write"));
    }
  }

 private:
  base::UniqueFd fd_;
};

base::Result<base::UniqueFd> Connect(const addrinfo& ai, std::optional<base::Time> deadline) {
  base::UniqueFd fd(
      ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (!fd) return std::unexpected(base::Wrap(base::Errno(errno), "socket"));
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) return std::unexpected(base::Errno(errno));
  auto ready = WaitReady(fd.get(), POLLOUT, deadline);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return std::unexpected(IOTimeout());
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return std::unexpected(base::Errno(err));
  return fd;
}

}  // namespace

base::Error IOTimeout() { return base::Error(TimeoutPayload{}, "i/o timeout"); }

base::Result<std::unique_ptr<Conn>> DialTCP(const std::string& host, uint16_t port,
                                            std::optional<base::Time> deadline) {
  const std::string context = fmt::format("dial tcp {}:{}", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    return std::unexpected(base::Error(
        fmt::format("{}: lookup {}: {}", context, host,
                    rc == EAI_SYSTEM ? base::Errno(errno).Message() : ::gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  std::optional<base::Error> last;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    auto fd = Connect(*ai, deadline);
    if (fd) return std::make_unique<TcpConn>(std::move(*fd));
    last = fd.error();
    if (last->IsTimeout()) break;  // the deadline is spent; no other address can make it
  }
  if (!last) return std::unexpected(base::Error(context + ": no address"));
  return std::unexpected(base::Wrap(*last, context));
}

}  // namespace zerla::util
