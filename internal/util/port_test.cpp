#include "internal/util/port.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace zerla::util {
namespace {

// A socket of `type` bound to 0.0.0.0 on a port the kernel picks.
uint16_t Hold(base::UniqueFd& fd, int type) {
  fd.reset(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(fd.get(), 1), 0);
  }
  EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  return ntohs(addr.sin_port);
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
