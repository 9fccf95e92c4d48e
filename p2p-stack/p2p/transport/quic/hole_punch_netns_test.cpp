// A hole punch to a peer that never dials in, in a namespace of the test's own: the peer's
// socket sees every punch packet, and the punching side's manual clock says when each left.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/clock.h"
#include "base/task.h"
#include "base/testing/netns.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/p2p/transport/quic/testing/node.h"
#include "p2p-stack/p2p/transport/quicreuse/quic_multiaddr.h"
#include "quic/udp_socket.h"

namespace p2p::quic {
namespace {

using namespace std::chrono_literals;
using testing::Addr;
using testing::kWatchdog;
using testing::Node;
using testing::NodeOptions;

struct Packet {
  base::Time at;
  size_t size;
  uint16_t from_port;
};

// Takes what has arrived, stamped with the clock's time.
void Drain(::quic::UdpSocket& silent, base::Clock& clock, std::vector<Packet>& out) {
  uint8_t buf[2048];
  sockaddr_storage from{};
  socklen_t len = sizeof(from);
  for (;;) {
    len = sizeof(from);
    const ssize_t n = ::recvfrom(*silent.Fd(), buf, sizeof(buf), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    out.push_back({.at = clock.Now(),
                   .size = static_cast<size_t>(n),
                   .from_port = ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port)});
  }
}

TEST(QUICHolePunchNetnsTest, ASilentPeerGets64BytePacketsFromTheListeningPortForFiveSeconds) {
  base::testing::NetnsFixture netns;
  auto ns = netns.AddNamespace("punch");
  ASSERT_TRUE(ns.has_value()) << ns.error().Message();
  base::ManualClock clock;
  std::unique_ptr<Node> a;
  std::shared_ptr<network::Listener> l;
  std::shared_ptr<::quic::UdpSocket> silent;
  ASSERT_TRUE(netns
                  .Run(*ns,
                       [&] {
                         a = std::make_unique<Node>(
                             NodeOptions{.options = {WithDatagrams(true), withClock(clock)}});
                         l = testing::ListenOn(*a, "/ip4/0.0.0.0/udp/0/quic-v1");
                         auto s =
                             ::quic::UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", 0));
                         ASSERT_TRUE(s.has_value()) << s.error().Message();
                         silent = *s;
                       })
                  .has_value());
  ASSERT_TRUE(l && silent);
  const uint16_t listen_port =
      quicreuse::FromQuicMultiaddr(testing::LoopbackAddrOf(*l))->first.Port();
  const multiaddr::Multiaddr target =
      Addr(fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", silent->LocalAddr().Port()));
  Node peer;  // an identity only: it never dials

  const base::Time start = clock.Now();
  std::optional<base::Result<std::shared_ptr<network::CapableConn>>> punched;
  base::Task puncher([&](const base::Context&) {
    punched = a->t->Dial(network::WithSimultaneousConnect(base::Background(), false, "punch"),
                         target, peer.id);
  });
  std::vector<Packet> packets;
  // One millisecond at a time; before each step the punch has sent and armed its next wait.
  while (clock.Now() - start < 5s) {
    ASSERT_TRUE(clock.AwaitTimers(2, kWatchdog));
    Drain(*silent, clock, packets);
    clock.Advance(1ms);
  }
  ASSERT_TRUE(puncher.WaitFor(kWatchdog));
  Drain(*silent, clock, packets);
  ASSERT_FALSE(punched->has_value());
  EXPECT_EQ(punched->error().Message(), "hole punching attempted; no active dial");

  // About 48 in 5 s: at least every 210 ms, at most every 10 ms.
  ASSERT_GE(packets.size(), 24u);
  EXPECT_LE(packets.size(), 100u);
  EXPECT_EQ(packets.front().at, start);
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packets[i].size, 64u);
    EXPECT_EQ(packets[i].from_port, listen_port);
    if (i == 0) continue;
    // 10 ms plus up to 10, 40, 90, 160, then 200 ms; a step's slack for a late arrival.
    const auto cap = base::milliseconds(std::min<int64_t>(10 * i * i, 200));
    const base::Duration gap = packets[i].at - packets[i - 1].at;
    EXPECT_GE(gap, 10ms - 1ms);
    EXPECT_LE(gap, 10ms + cap + 1ms);
  }
}

}  // namespace
}  // namespace p2p::quic
