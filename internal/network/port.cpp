#include "internal/network/port.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>

#include "base/endpoint.h"
#include "base/unique_fd.h"
#include "internal/util/port.h"

namespace zerla::network {

namespace {

constexpr int kMaxAttempts = 10;

// Opens a listener on port 0 of the wildcard address (dual-stack where the host has IPv6) and
// returns the port the system chose; the listener is closed on return.
std::optional<uint16_t> DrawTcpPort() {
  base::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  base::Endpoint wildcard = *base::Endpoint::FromIP("::", 0);
  if (fd) {
    int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  } else {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    wildcard = *base::Endpoint::FromIP("0.0.0.0", 0);
  }
  if (::bind(fd.get(), wildcard.SockAddr(), wildcard.SockLen()) != 0) return std::nullopt;
  if (::listen(fd.get(), 1) != 0) return std::nullopt;
  base::SockAddrBuffer bound;
  socklen_t len = bound.Capacity();
  if (::getsockname(fd.get(), bound.Addr(), &len) != 0) return std::nullopt;
  std::optional<base::Endpoint> local = bound.ToEndpoint(len);
  if (!local) return std::nullopt;
  return local->Port();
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
