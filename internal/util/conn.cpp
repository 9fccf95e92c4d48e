#include "internal/util/conn.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <utility>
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

// One asynchronous getaddrinfo. The plain call cannot be interrupted, so a resolver that never
// answers would hold the caller for its own time-outs, far past the deadline. glibc runs this
// form on threads of its own; a lookup given up at the deadline is left to finish there, and
// whichever of the caller and the completion lets go last frees it.
class Lookup {
 public:
  // Starts the lookup; the caller holds one reference and gives it back with Release.
  static base::Result<Lookup*> Start(const std::string& host, uint16_t port) {
    auto* lookup = new Lookup(host, port);
    gaicb* list[] = {&lookup->request_};
    sigevent done{};
    done.sigev_notify = SIGEV_THREAD;
    done.sigev_value.sival_ptr = lookup;
    done.sigev_notify_function = [](sigval v) { static_cast<Lookup*>(v.sival_ptr)->Release(); };
    if (int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &done); rc != 0) {
      delete lookup;
      return std::unexpected(base::Error(::gai_strerror(rc)));
    }
    return lookup;
  }

  // Waits for the answer until `deadline`; the list on success. A deadline that passes first
  // yields IOTimeout().
  base::Result<addrinfo*> Wait(std::optional<base::Time> deadline) {
    const gaicb* list[] = {&request_};
    for (;;) {
      int rc = ::gai_error(&request_);
      if (rc != EAI_INPROGRESS) {
        if (rc != 0) return std::unexpected(base::Error(::gai_strerror(rc)));
        return std::exchange(request_.ar_result, nullptr);
      }
      timespec left{};
      if (deadline) {
        auto ns = std::chrono::ceil<std::chrono::nanoseconds>(*deadline - base::RealClock().Now());
        if (ns.count() <= 0) return std::unexpected(IOTimeout());
        left.tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
        left.tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
      }
      (void)::gai_suspend(list, 1, deadline ? &left : nullptr);
    }
  }

  void Release() {
    if (owners_.fetch_sub(1) != 1) return;
    if (request_.ar_result != nullptr) ::freeaddrinfo(request_.ar_result);
    delete this;
  }

 private:
  Lookup(const std::string& host, uint16_t port) : host_(host), service_(std::to_string(port)) {
    hints_.ai_family = AF_UNSPEC;
    hints_.ai_socktype = SOCK_STREAM;
    request_.ar_name = host_.c_str();
    request_.ar_service = service_.c_str();
    request_.ar_request = &hints_;
  }

  std::string host_;
  std::string service_;
  addrinfo hints_{};
  gaicb request_{};
  std::atomic<int> owners_{2};  // the caller and the completion
};

// A numeric address needs no resolver: the plain call answers it at once, without the threads of
// the asynchronous form. Anything else goes through one asynchronous lookup.
base::Result<addrinfo*> Resolve(const std::string& host, uint16_t port,
                                std::optional<base::Time> deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* numeric = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &numeric) == 0) {
    return numeric;
  }
  auto lookup = Lookup::Start(host, port);
  if (!lookup) return std::unexpected(lookup.error());
  auto found = (*lookup)->Wait(deadline);
  (*lookup)->Release();
  return found;
}

}  // namespace

base::Error IOTimeout() { return base::Error(TimeoutPayload{}, "i/o timeout"); }

base::Result<std::unique_ptr<Conn>> DialTCP(const std::string& host, uint16_t port,
                                            std::optional<base::Time> deadline) {
  const std::string context = fmt::format("dial tcp {}:{}", host, port);
  auto found = Resolve(host, port, deadline);
  if (!found) {
    return std::unexpected(base::Wrap(found.error(), fmt::format("{}: lookup {}", context, host)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(*found, ::freeaddrinfo);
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
