#include "internal/util/port.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "base/unique_fd.h"

namespace zerla::util {
namespace {

// Binds a socket of `type` on the wildcard address: the dual-stack one when IPv6 exists, as
// listeners of the agent do, else the IPv4 one.
bool CanBind(int type, uint16_t port) {
  bool dual_stack = true;
  base::UniqueFd fd(::socket(AF_INET6, type | SOCK_CLOEXEC, 0));
  if (!fd) {
    dual_stack = false;
    fd.reset(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd) return false;
  }
  if (type == SOCK_STREAM) {
    // Listeners reuse addresses, so a port held only by connections in TIME_WAIT still counts
    // as free.
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  int bound;
  if (dual_stack) {
    int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_any;
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (bound != 0) return false;
  return type != SOCK_STREAM || ::listen(fd.get(), 1) == 0;
}

}  // namespace

bool IsPortAvailable(uint16_t port) {
  return CanBind(SOCK_STREAM, port) && CanBind(SOCK_DGRAM, port);
}

}  // namespace zerla::util
