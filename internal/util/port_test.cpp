#include "internal/util/port.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/random.h"
#include "base/unique_fd.h"

namespace zerla::util {
namespace {

// The low end of the kernel's ephemeral range, out of which ports bound to 0 and the source ports
// of connections are drawn.
uint16_t EphemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 32768;
  range >> low;
  return static_cast<uint16_t>(low);
}

// A socket of `type` bound to 0.0.0.0 on a free port below the ephemeral range: a port the kernel
// picked could be handed to another test's socket the moment this one lets it go, and the check
// that follows would see that socket instead of ours.
uint16_t Hold(base::UniqueFd& fd, int type) {
  const uint16_t low = EphemeralLow();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto port =
        static_cast<uint16_t>(10000 + base::PseudoRandomSource().Uint64n(low - 10000));
    if (!IsPortAvailable(port)) continue;
    fd.reset(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd.get(), 1), 0);
    }
    return port;
  }
  ADD_FAILURE() << "no free port below " << low;
  return 0;
}

TEST(IsPortAvailableTest, PortHeldByEitherProtocolIsTaken) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "udp" : "tcp");
    base::UniqueFd held;
    uint16_t port = Hold(held, type);
    EXPECT_FALSE(IsPortAvailable(port));
    held.reset();
    EXPECT_TRUE(IsPortAvailable(port)) << "the check must close what it opened";
    EXPECT_TRUE(IsPortAvailable(port));
  }
}

}  // namespace
}  // namespace zerla::util
