#include "internal/eventSender/unix_conn.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
// peer will not send.
class SocketBuf final : public std::streambuf {
 public:
  explicit SocketBuf(int fd) : fd_(fd) {}

  [[nodiscard]] const std::optional<base::Error>& ReadError() const { return error_; }
  [[nodiscard]] bool SawBytes() const { return saw_bytes_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t n;
    do {
      n = ::read(fd_, buffer_, sizeof(buffer_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) error_ = base::Errno(errno);
    if (n <= 0) return traits_type::eof();
    saw_bytes_ = true;
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  char buffer_[4096];
  std::optional<base::Error> error_;
  bool saw_bytes_ = false;
};

// nlohmann's text without its "[json.exception.parse_error.101] " tag.
std::string ParserText(const char* what) {
  std::string_view text(what);
  if (text.starts_with('[')) {
    if (size_t end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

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

base::Result<nlohmann::json> UnixConn::ReadJSONObject() {
  SocketBuf buf(fd_.get());
  std::istream in(&buf);
  nlohmann::json value;
  try {
    // Not json::parse: it insists on the end of input after the value, which never comes.
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    if (auto cut = CutOff()) return std::unexpected(*cut);
    if (buf.ReadError()) return std::unexpected(*buf.ReadError());
    if (!buf.SawBytes()) return std::unexpected(base::Error("EOF"));
    return std::unexpected(base::Error(ParserText(e.what())));
  }
  if (!value.is_object()) {
    return std::unexpected(
        base::Error(fmt::format("expected a JSON object, got {}", value.type_name())));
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
