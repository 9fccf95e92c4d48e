#include "internal/network/port.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>

#include "base/unique_fd.h"
#include "internal/util/port.h"

namespace zerla::network {

namespace {

constexpr int kMaxAttempts = 10;

// Opens a listener on port 0 of the wildcard address (dual-stack where the host has IPv6) and
// returns the port the system chose; the listener is closed on return.
std::optional<uint16_t> DrawTcpPort() {
  base::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd) {
    int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  } else {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  }
  if (::listen(fd.get(), 1) != 0) return std::nullopt;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return std::nullopt;
  if (bound.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
}

}  // namespace

base::Result<uint16_t> VerifyRandomPort(const std::vector<std::string>& avoid) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::optional<uint16_t> port = DrawTcpPort();
    if (!port) return std::unexpected(base::Error("failed to find random port"));
    if (std::find(avoid.begin(), avoid.end(), std::to_string(*port)) != avoid.end()) continue;
    // The system picked a port free for TCP only; a tunnel needs it for UDP as well.
    if (!util::IsPortAvailable(*port)) continue;
    return *port;
  }
  return std::unexpected(base::Error("exceeded maximum retries to find a valid port"));
}

}  // namespace zerla::network
