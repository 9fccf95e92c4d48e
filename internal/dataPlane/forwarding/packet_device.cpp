#include "internal/dataPlane/forwarding/packet_device.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"

namespace zerla::forwarding {

namespace {

// How long a read waits before it looks at its context again: the stop sequence also takes the
// device down, which ends a pending read at once, so this only bounds a stop without it.
constexpr int kPollMs = 200;

class TunDevice final : public PacketDevice {
 public:
  explicit TunDevice(int fd) : fd_(fd) {}

  base::Result<size_t> Read(const base::Context& ctx, std::span<uint8_t> buf) override {
    while (!ctx.IsDone()) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      int ready = ::poll(&p, 1, kPollMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::unexpected(base::Wrap(base::Errno(errno), "poll tun"));
      if (ready == 0) continue;
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return std::unexpected(base::Wrap(base::Errno(errno), "read tun"));
      return static_cast<size_t>(n);
    }
    return std::unexpected(ctx.Cause());
  }

  base::Result<void> Write(base::ByteSpan packet) override {
    ssize_t n = ::write(fd_, packet.data(), packet.size());
    if (n < 0) return std::unexpected(base::Wrap(base::Errno(errno), "write tun"));
    return {};
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<PacketDevice> TunPacketDevice(int fd) { return std::make_unique<TunDevice>(fd); }

}  // namespace zerla::forwarding
