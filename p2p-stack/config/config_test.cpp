#include "p2p-stack/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/full_io.h"
#include "base/unique_fd.h"
#include "p2p-stack/config/host.h"
#include "p2p-stack/config/testing/node.h"
#include "p2p-stack/core/sec/insecure/insecure.h"
#include "p2p-stack/p2p/security/noise/transport.h"
#include "p2p-stack/p2p/security/tls/transport.h"

namespace p2p::config {
namespace {

using ::testing::HasSubstr;

constexpr base::Duration kWatchdog = base::seconds(20);

multiaddr::Multiaddr Addr(std::string_view text) {
  return multiaddr::Multiaddr::Parse(text).value();
}

// Binds `type` on 127.0.0.1:`port` (0: any); the port bound, or 0 when the bind failed.
uint16_t BindLoopback(int type, uint16_t port, base::UniqueFd* keep = nullptr) {
  base::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return 0;
  socklen_t len = sizeof(sa);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  if (keep) *keep = std::move(fd);
  return ntohs(sa.sin_port);
}

// A port free for both TCP and UDP on 127.0.0.1 at the time of the call.
uint16_t FreePort() {
  for (int i = 0; i < 20; ++i) {
    const uint16_t port = BindLoopback(SOCK_STREAM, 0);
    if (port != 0 && BindLoopback(SOCK_DGRAM, port) == port) return port;
  }
  return 0;
}

// Nodes built from a directly filled record, over TCP and over QUIC: the listener answers an
// echo stream of a dial-only node that knows it only by one address.
TEST(NewNodeTest, PlainNodesOnLoopbackConnectAndOpenAStream) {
  auto listener =
      testing::PlainConfig({Addr("/ip4/127.0.0.1/tcp/0"), Addr("/ip4/127.0.0.1/udp/0/quic-v1")})
          .NewNode();
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  (*listener)->SetStreamHandler("/echo/1.0.0", [](std::shared_ptr<network::Stream> s) {
    std::array<uint8_t, 5> buf{};
    if (base::ReadFull(*s, buf) && base::WriteFull(*s, buf)) std::ignore = s->CloseWrite();
  });
  const auto addrs = (*listener)->Network()->ListenAddresses();
  ASSERT_EQ(addrs.size(), 2u);

  for (const multiaddr::Multiaddr& addr : addrs) {
    SCOPED_TRACE(addr.String());
    auto dialer = testing::PlainConfig({}).NewNode();
    ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
    EXPECT_TRUE((*dialer)->Network()->ListenAddresses().empty()) << "dial-only";
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWatchdog);
    ASSERT_TRUE((*dialer)->Connect(ctx, {.ID = (*listener)->ID(), .Addrs = {addr}}).has_value());
    auto s = (*dialer)->NewStream(ctx, (*listener)->ID(), {"/echo/1.0.0"});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    const base::Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(base::WriteFull(**s, hello).has_value());
    base::Bytes back(5);
    ASSERT_TRUE(base::ReadFull(**s, back).has_value());
    EXPECT_EQ(back, hello);
    std::ignore = (*s)->Close();
    EXPECT_TRUE((*dialer)->Close().has_value());
  }
  EXPECT_TRUE((*listener)->Close().has_value());
  EXPECT_TRUE((*listener)->Close().has_value()) << "a second close does nothing";
}

TEST(NewNodeTest, EveryListenAddressFailingFailsTheNode) {
  base::UniqueFd tcp_blocker, udp_blocker;
  const uint16_t tcp_port = BindLoopback(SOCK_STREAM, 0, &tcp_blocker);
  ASSERT_EQ(::listen(tcp_blocker.get(), 1), 0);
  const uint16_t udp_port = BindLoopback(SOCK_DGRAM, 0, &udp_blocker);
  auto node = testing::PlainConfig({Addr(fmt::format("/ip4/127.0.0.1/tcp/{}", tcp_port)),
                                    Addr(fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", udp_port))})
                  .NewNode();
  ASSERT_FALSE(node.has_value());
  EXPECT_THAT(node.error().Message(), HasSubstr("failed to listen on any addresses: "));
}

// A start that fails after the swarm listened on a fixed port leaves no socket on it: a node
// rebuilt on the same port a moment later must be able to listen.
TEST(NewNodeTest, FailedStartReleasesTheListenPorts) {
  const uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  const std::vector<multiaddr::Multiaddr> fixed = {
      Addr(fmt::format("/ip4/127.0.0.1/tcp/{}", port)),
      Addr(fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", port))};
  Config cfg = testing::PlainConfig(fixed);
  // A reference to the host that outlives the failed build, as any holder of a part may keep:
  // only an explicit close, not the graph's destruction, may be what frees the ports.
  std::shared_ptr<host::Host> kept;
  cfg.UserGraphOptions.push_back(graph::Invoke([&kept](graph::Resolver& r) -> base::Result<void> {
    auto h = r.Get<std::shared_ptr<host::Host>>();
    if (!h) return std::unexpected(h.error());
    kept = *h;
    r.lifecycle().Append({.OnStart = []() -> base::Result<void> {
                            return std::unexpected(base::Error("late start failure"));
                          },
                          .OnStop = {}});
    return {};
  }));
  auto failed = cfg.NewNode();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "late start failure");

  EXPECT_EQ(BindLoopback(SOCK_STREAM, port), port) << "TCP port still held";
  EXPECT_EQ(BindLoopback(SOCK_DGRAM, port), port) << "UDP port still held";
  auto rebuilt = testing::PlainConfig(fixed).NewNode();
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().Message();
  EXPECT_EQ((*rebuilt)->Network()->ListenAddresses().size(), 2u);
  EXPECT_TRUE((*rebuilt)->Close().has_value());
}

}  // namespace
}  // namespace p2p::config
