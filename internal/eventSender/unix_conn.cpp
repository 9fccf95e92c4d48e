#include "internal/eventSender/unix_conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <optional>
#include <streambuf>

#include <fmt/format.h>

namespace zerla::eventSender {
namespace {

// Feeds the JSON parser from the socket. The parser takes one byte at a time and stops at the
// value's last byte; reads return whatever has arrived, so it never waits for bytes that the
// peer will not send. After `max_bytes` it reports the end of input, and Exceeded() tells why.
class SocketBuf final : public std::streambuf {
 public:
  SocketBuf(int fd, size_t max_bytes) : fd_(fd), left_(max_bytes) {}

  [[nodiscard]] const std::optional<base::Error>& ReadError() const { return error_; }
  [[nodiscard]] bool SawBytes() const { return saw_bytes_; }
  [[nodiscard]] bool Exceeded() const { return exceeded_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (left_ == 0) {
      exceeded_ = true;
      return traits_type::eof();
    }
    ssize_t n;
    do {
      n = ::read(fd_, buffer_, std::min(sizeof(buffer_), left_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) error_ = base::Errno(errno);
    if (n <= 0) return traits_type::eof();
    saw_bytes_ = true;
    left_ -= static_cast<size_t>(n);
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  size_t left_;
  char buffer_[4096];
  std::optional<base::Error> error_;
  bool saw_bytes_ = false;
  bool exceeded_ = false;
};

}  // namespace

UnixConn::~UnixConn() {
  ClearDeadline();
  // The deadline may be running on the clock's thread: close only under the lock it takes.
  std::lock_guard lock(mu_);
  fd_.reset();
}

void UnixConn::SetDeadline(base::Clock& clock, base::Duration timeout) {
  ClearDeadline();
  std::weak_ptr<UnixConn> weak = weak_from_this();
  base::Clock::TimerId id = clock.Schedule(clock.Now() + timeout, [weak] {
    if (auto self = weak.lock()) self->Shut(/*timed_out=*/true);
  });
  std::lock_guard lock(mu_);
  clock_ = &clock;
  timer_ = id;
}

void UnixConn::ClearDeadline() {
  base::Clock* clock;
  base::Clock::TimerId id;
  {
    std::lock_guard lock(mu_);
    clock = std::exchange(clock_, nullptr);
    id = timer_;
  }
  if (clock != nullptr) clock->Cancel(id);
}

void UnixConn::Interrupt() { Shut(/*timed_out=*/false); }

void UnixConn::Shut(bool timed_out) {
  std::lock_guard lock(mu_);
  if (!fd_) return;
  (timed_out ? timed_out_ : interrupted_) = true;
  // A deadline cuts both ways; an interrupt only ends the wait for a request, so a reply that is
  // on its way still goes out.
  ::shutdown(fd_.get(), timed_out ? SHUT_RDWR : SHUT_RD);
}

std::optional<base::Error> UnixConn::CutOff() const {
  std::lock_guard lock(mu_);
  if (timed_out_) return base::Error(IOTimeout{}, "i/o timeout");
  if (interrupted_) return base::Error("use of closed connection");
  return std::nullopt;
}

base::Result<void> UnixConn::WaitReadable() {
  // A shutdown by the deadline or Interrupt reads as the end of input, which wakes this too.
  pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
  int n;
  do {
    n = ::poll(&p, 1, -1);
  } while (n < 0 && errno == EINTR);
  if (auto cut = CutOff()) return std::unexpected(*cut);
  if (n < 0) return std::unexpected(base::Errno(errno));
  return {};
}

base::Result<nlohmann::json> UnixConn::ReadJSONObject(const ReadLimits& limits) {
  SocketBuf buf(fd_.get(), limits.max_bytes);
  std::istream in(&buf);
  auto value = util::ParseBoundedJSON(
      in, util::JSONLimits{.max_depth = limits.max_depth, .max_values = limits.max_values});
  if (!value) {
    // The end of input the parser saw may be the socket's doing: say what ended it.
    if (auto cut = CutOff()) return std::unexpected(*cut);
    if (buf.ReadError()) return std::unexpected(*buf.ReadError());
    if (buf.Exceeded()) {
      return std::unexpected(
          base::Error(LimitExceeded{.bound = LimitExceeded::Bound::kBytes},
                      fmt::format("message exceeds {} bytes", limits.max_bytes)));
    }
    if (!buf.SawBytes()) return std::unexpected(base::Error("EOF"));
    return std::unexpected(value.error());
  }
  if (!value->is_object()) {
    return std::unexpected(
        base::Error(fmt::format("expected a JSON object, got {}", value->type_name())));
  }
  return value;
}

base::Result<void> UnixConn::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::Error err = base::Errno(errno);
      if (auto cut = CutOff()) return std::unexpected(*cut);
      return std::unexpected(err);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<std::shared_ptr<UnixConn>> DialUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    return std::unexpected(base::Error(fmt::format("socket path too long: {}", path)));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(base::Errno(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return std::unexpected(base::Errno(errno));
  }
  return std::make_shared<UnixConn>(std::move(fd));
}

}  // namespace zerla::eventSender
