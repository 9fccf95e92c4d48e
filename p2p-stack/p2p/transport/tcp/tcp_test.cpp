/*
 * Runs the TCP transport over real loopback sockets, from the choice of dialable addresses to
 * finished TLS and yamux connections. Most tests build a Node and dial a far end: another Node's
 * listener, or a ManualPeer that upgrades its side on a task. What such a task writes is read
 * after WaitFor has reported its end, since nothing else orders the two threads. The remaining
 * tests look at the edges of a dial: its time bound, its progress updates, the socket options set
 * on it and a dialer put in place of the usual one.
 */
#include "p2p-stack/p2p/transport/tcp/tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/full_io.h"
#include "base/task.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/core/network/testing/socket_conn.h"
#include "p2p-stack/core/peer/testing/node_key.h"
#include "p2p-stack/log/testing/log_capture.h"
#include "p2p-stack/p2p/muxer/yamux/transport.h"
#include "p2p-stack/p2p/net/upgrader/upgrader.h"
#include "p2p-stack/p2p/security/tls/transport.h"
#include "p2p-stack/p2p/transport/tcp/testing/node.h"

namespace p2p::tcp {
namespace {

using namespace std::chrono_literals;
using testing::ManualPeer;
using testing::Must;
using testing::Node;

// The check looks at the whole shape of the address: an IP component, then TCP, then nothing. A
// trailing /ws or /p2p is refused as much as a DNS name or UDP, while port 0 passes because the
// port's value plays no part.
TEST(TcpTransportTest, CanDialOnlyIpThenTcp) {
  Node node;
  const struct {
    const char* addr;
    bool can;
  } cases[] = {
      {"/ip4/192.0.2.1/tcp/4001", true},
      {"/ip6/::1/tcp/0", true},
      {"/ip4/192.0.2.1/tcp/4001/ws", false},
      {"/ip4/192.0.2.1/tcp/4001/p2p/12D3KooWAAd7pUvBPNsxJxHHWdxjvh7Ct6X1ZXzxmzdHGR3ZJRKQ", false},
      {"/dns4/example.com/tcp/4001", false},
      {"/ip4/192.0.2.1/udp/4001/quic-v1", false},
      {"/ip4/192.0.2.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(node.transport->CanDial(Must(c.addr)), c.can);
  }
  EXPECT_EQ(node.transport->Protocols(), std::vector<int>{6});
  EXPECT_FALSE(node.transport->Proxy());
  EXPECT_EQ(node.transport->String(), "TCP");
}

TEST(TcpTransportTest, DialsListensAndCarriesStreamsOverTlsAndYamux) {
  Node server;
  Node client;
  // Port 0 lets the system pick a free port; the dial below takes the real one from the listener's
  // Multiaddr().
  auto listener = server.transport->Listen(Must("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(listener.has_value()) << listener.error();
  // Starts as an error, so an Accept that never ran can't pass for a success.
  base::Result<std::shared_ptr<network::CapableConn>> accepted =
      std::unexpected(base::Error("none"));
  {
    // Accept blocks until a connection arrives, so it runs beside the dial; called first on this
    // thread, it would wait for a dial not yet made.
    base::Task accept([&](const base::Context&) { accepted = (*listener)->Accept(); });
    auto dialled = client.transport->Dial(base::Background(), (*listener)->Multiaddr(), server.id);
    ASSERT_TRUE(dialled.has_value()) << dialled.error();
    ASSERT_TRUE(accept.WaitFor(20s));
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    EXPECT_EQ((*dialled)->RemotePeer(), server.id);
    EXPECT_EQ((*accepted)->RemotePeer(), client.id);
    // Compares addresses, not values: the connection must refer to the very transport that dialled
    // it.
    EXPECT_EQ(&(*dialled)->Transport(), client.transport.get());

    auto out = (*dialled)->OpenStream(base::Background());
    ASSERT_TRUE(out.has_value()) << out.error();
    const std::string hello = "hello over tcp";
    // The stream is opened and written to before AcceptStream is called, so this single thread
    // doesn't wait for a stream that nobody has opened yet.
    ASSERT_TRUE(
        (*out)
            ->Write(base::ByteSpan(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()))
            .has_value());
    auto in = (*accepted)->AcceptStream();
    ASSERT_TRUE(in.has_value()) << in.error();
    std::string got(hello.size(), '\0');
    // A stream may return fewer bytes than asked for, so ReadFull repeats the read until all 14
    // bytes of the greeting are in.
    ASSERT_TRUE(base::ReadFull(**in, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()))
                    .has_value());
    EXPECT_EQ(got, hello);
    (void)(*dialled)->Close();
    (void)(*accepted)->Close();
  }
  ASSERT_TRUE((*listener)->Close().has_value());
}

// The far end upgrades as the initiator, so the handshake only completes when this side
// answers as the inbound one; the client flag keeps the dial outbound, and then both initiate.
TEST(TcpTransportTest, NonClientSideOfSimultaneousConnectUpgradesAsInbound) {
  Node node;
  const struct {
    bool is_client;
    bool completes;
  } cases[] = {{false, true}, {true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.is_client ? "client" : "non-client");
    // This end upgrades as outbound and must therefore name the peer it expects, which is the
    // dialling node.
    ManualPeer peer(network::Direction::DirOutbound, 0ms, node.id);
    // Ends the case in which both sides initiate, should neither give up by itself.
    auto [bounded, cancel] = base::WithTimeout(base::Background(), 5s);
    auto ctx = network::WithSimultaneousConnect(bounded, c.is_client, "test");
    auto conn = node.transport->Dial(ctx, peer.Addr(), peer.node.id);
    // The conditional keeps error() from being called on a result that holds a connection, as it
    // would be when the dial succeeds against expectation.
    ASSERT_EQ(conn.has_value(), c.completes) << (conn ? "" : conn.error().Message());
    ASSERT_TRUE(peer.task->WaitFor(20s));
    EXPECT_EQ(peer.upgraded.has_value(), c.completes);
    if (conn) (void)(*conn)->Close();
    cancel();
  }
}

TEST(TcpTransportTest, ConnectBoundLeavesTheUpgradeToTheCallersContext) {
  // The handshake answers long after the connect bound has passed.
  ManualPeer peer(network::Direction::DirInbound, 600ms);
  // The bound is 200 ms and the far end starts its upgrade 600 ms after accepting. Were the bound
  // to cover the handshake too, the dial would fail at 200 ms; it succeeds because only the 20 s
  // context below limits that phase.
  Node node({WithConnectionTimeout(200ms)});
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
  auto conn = node.transport->Dial(ctx, peer.Addr(), peer.node.id);
  ASSERT_TRUE(conn.has_value()) << conn.error();
  ASSERT_TRUE(peer.task->WaitFor(20s));
  (void)(*conn)->Close();
  cancel();
}

TEST(TcpTransportTest, FullUpdateQueueNeverBlocksTheDial) {
  ManualPeer peer(network::Direction::DirInbound, 0ms);
  Node node;
  base::Chan<network::DialUpdate> updates(1);
  // Fills the only slot. The default update's kind, UpdateKindDialFailed, later tells it apart
  // from the one a handshake would send.
  ASSERT_TRUE(updates.TryPush(network::DialUpdate{}));
  auto conn =
      node.transport->DialWithUpdates(base::Background(), peer.Addr(), peer.node.id, updates);
  ASSERT_TRUE(conn.has_value()) << conn.error();
  auto first = updates.TryPop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Kind, network::DialUpdateKind::UpdateKindDialFailed);  // the one put before
  // The queue is empty after one pop, so the dial dropped its own update instead of waiting for
  // room.
  EXPECT_FALSE(updates.TryPop().has_value());
  (void)(*conn)->Close();

  // Both pops have left the slot free, so the same kind of dial can now deliver its update. This
  // shows that the first was lost to the full queue and not simply never sent.
  ManualPeer second(network::Direction::DirInbound, 0ms);
  auto again =
      node.transport->DialWithUpdates(base::Background(), second.Addr(), second.node.id, updates);
  ASSERT_TRUE(again.has_value()) << again.error();
  auto progressed = updates.TryPop();
  ASSERT_TRUE(progressed.has_value());
  EXPECT_EQ(progressed->Kind, network::DialUpdateKind::UpdateKindHandshakeProgressed);
  EXPECT_EQ(progressed->Addr, second.Addr());
  (void)(*again)->Close();
}

TEST(TcpTransportTest, KeepAliveIsTurnedOnWithAThirtySecondPeriod) {
  auto [dialled, accepted] = network::testing::TCPConnPair();
  log::testing::LogCapture logs;
  tryKeepAlive(*dialled);  // a test socket connection offers no settings
  EXPECT_TRUE(logs.Contains("Can't set TCP keepalives."));

  auto listener = network::ListenTcp(*base::Endpoint::FromIP("127.0.0.1", 0));
  ASSERT_TRUE(listener.has_value());
  // No Accept is needed: the kernel completes the connection from the listener's backlog.
  auto conn = network::DialTcp(base::Background(), (*listener)->LocalEndpoint());
  ASSERT_TRUE(conn.has_value());
  tryKeepAlive(**conn);
  tryLinger(**conn, 0);
  const auto read_int = [&](int level, int option) {
    // Stays -1 if the option can't be read, which matches none of the values expected below.
    int value = -1;
    (void)(*conn)->GetSockOpt(level, option,
                              std::span(reinterpret_cast<uint8_t*>(&value), sizeof value));
    return value;
  };
  EXPECT_EQ(read_int(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(read_int(IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(read_int(IPPROTO_TCP, TCP_KEEPINTVL), 30);
  EXPECT_EQ(logs.Count("keepalive"), 1u);  // only the refusal above
}

TEST(TcpTransportTest, OverrideDialerAndItsRefusals) {
  // Answers with an error, so no socket is opened, and the error's text proves that the dial went
  // through this dialer.
  struct Recorder final : ContextDialer {
    std::string net_name, addr_text;
    base::Result<std::shared_ptr<network::RawConn>> DialContext(const base::Context&,
                                                                const std::string& n,
                                                                const std::string& a) override {
      net_name = n;
      addr_text = a;
      return std::unexpected(base::Error("recorded"));
    }
  };
  auto recorder = std::make_shared<Recorder>();
  // The lambda captures `recorder` by reference, so that variable is declared first and outlives
  // the node.
  Node with_dialer({WithDialerForAddr([&](const multiaddr::Multiaddr&) {
    return base::Result<std::shared_ptr<ContextDialer>>(recorder);
  })});
  auto dial = with_dialer.transport->Dial(base::Background(), Must("/ip6/::1/tcp/80"), peer::ID());
  ASSERT_FALSE(dial.has_value());
  EXPECT_EQ(dial.error().Message(), "recorded");
  EXPECT_EQ(recorder->net_name, "tcp6");
  // The brackets keep the colons of ::1 apart from the one before the port.
  EXPECT_EQ(recorder->addr_text, "[::1]:80");

  // A successful result holding null differs from an error: the transport has to notice it and
  // refuse, naming the address.
  Node nil_dialer({WithDialerForAddr([](const multiaddr::Multiaddr&) {
    return base::Result<std::shared_ptr<ContextDialer>>(nullptr);
  })});
  auto nil =
      nil_dialer.transport->Dial(base::Background(), Must("/ip4/127.0.0.1/tcp/80"), peer::ID());
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Message(), "dialer for address /ip4/127.0.0.1/tcp/80 is nil");
}

}  // namespace
}  // namespace p2p::tcp
