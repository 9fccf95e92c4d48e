#include "internal/util/conn.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/unique_fd.h"

namespace zerla::util {
namespace {

// The lookup now runs asynchronously; names still come through the system's sources.
TEST(DialTCPTest, ResolvesANameFromTheHostsFile) {
#if defined(__SANITIZE_THREAD__)
  // glibc starts the asynchronous resolver's threads from inside itself, unseen by the sanitizer,
  // whose allocator then fails on them.
  GTEST_SKIP() << "the asynchronous resolver cannot run under the thread sanitizer";
#endif
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{
      .sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);

  auto conn = DialTCP("localhost", ntohs(addr.sin_port),
                      base::RealClock().Now() + std::chrono::seconds(10));
  EXPECT_TRUE(conn.has_value()) << conn.error().Message();
}

}  // namespace
}  // namespace zerla::util
