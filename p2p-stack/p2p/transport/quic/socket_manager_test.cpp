/*
 * Tests the socket manager with real UDP sockets on loopback and faked QUIC client connections.
 * The fixture's factory records the arguments of each client connection, which shows the socket
 * and settings a dial used without a peer answering. One test follows a listen, a dial with the
 * same association and a close; the other checks that a closed manager refuses both operations.
 */
#include "p2p-stack/p2p/transport/quic/socket_manager.h"

#include <gtest/gtest.h>

#include "p2p-stack/p2p/transport/quicreuse/quic_multiaddr.h"
#include "quic/testing/fake_quic_conn.h"
#include "quic/udp_socket.h"

namespace p2p::quic {
namespace {

using namespace std::chrono_literals;

multiaddr::Multiaddr Addr(std::string_view text) { return *multiaddr::Multiaddr::Parse(text); }

// The dials' connections are fakes whose handshake completes at once.
class QUICSocketManagerTest : public ::testing::Test {
 protected:
  // Completing the handshake in the hook lets Dial return without a server.
  QUICSocketManagerTest() {
    fakes_.OnClient = [](::quic::testing::FakeQuicConn& c, const ::quic::clientConnArgs&) {
      c.CompleteHandshake();
    };
  }

  ::quic::testing::FakeConnFactory fakes_;
  ::quic::handshake::TLSConfig tls_;
  std::shared_ptr<socketManager> manager_ = std::make_shared<socketManager>();
};

TEST_F(QUICSocketManagerTest, DialsLeaveFromTheListeningSocketWithTheStackSettings) {
  // Only its address matters, as the key shared by the listen and the dial.
  const int association = 0;
  auto ln = manager_->ListenQUICAndAssociate(&association, Addr("/ip4/127.0.0.1/udp/0/quic-v1"),
                                             tls_, nullptr);
  ASSERT_TRUE(ln.has_value()) << ln.error().Message();
  const base::Endpoint listening = (*ln)->Addr();
  ASSERT_EQ((*ln)->Multiaddrs().size(), 1u);
  // The port the kernel chose, not the 0 asked for.
  EXPECT_NE(listening.String(), "127.0.0.1:0");
  EXPECT_EQ((*ln)->Multiaddrs()[0],
            *quicreuse::ToQuicMultiaddr(listening, ::quic::protocol::kVersion1));

  bool asked = false;
  // Carries the association to the dial, which has no parameter for it.
  const base::Context ctx = base::WithValue(base::Background(), quicreuse::associationKey,
                                            static_cast<const void*>(&association));
  auto c = manager_->DialQUIC(ctx, Addr("/ip4/127.0.0.1/udp/9/quic-v1"), tls_,
                              [&](::quic::Connection&, uint64_t) { return asked = true; });
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  ASSERT_EQ(fakes_.ClientArgs().size(), 1u);
  const ::quic::clientConnArgs args = fakes_.ClientArgs().front();
  // An equal local address shows that the dial reused the listening socket instead of opening a
  // dial socket.
  EXPECT_EQ(args.conn->LocalAddr().String(), listening.String());
  const ::quic::Config& config = *args.config;
  EXPECT_TRUE(config.EnableDatagrams);
  // The dial sets the version itself; the limits and the datagram setting around it come from the
  // default config.
  EXPECT_EQ(config.Versions, std::vector{::quic::protocol::kVersion1});
  EXPECT_EQ(config.MaxIdleTimeout, 60s);
  EXPECT_EQ(config.MaxIncomingStreams, 1000);
  EXPECT_EQ(config.MaxIncomingUniStreams, 1000);
  ASSERT_TRUE(config.AllowConnectionWindowIncrease);
  // Calling the hook and then checking the flag proves that the config holds this dial's own
  // callback.
  EXPECT_TRUE(config.AllowConnectionWindowIncrease(**c, 1));
  EXPECT_TRUE(asked);

  // Closing the listener lets the port go.
  EXPECT_TRUE((*ln)->Close().has_value());
  // Binding the same address and port again works only once the listener's socket is closed.
  auto again = ::quic::UdpSocket::Listen(listening);
  EXPECT_TRUE(again.has_value());
}

TEST_F(QUICSocketManagerTest, AClosedManagerRefusesDialsAndListens) {
  ASSERT_TRUE(manager_->Close().has_value());
  EXPECT_FALSE(
      manager_->ListenQUICAndAssociate(nullptr, Addr("/ip4/127.0.0.1/udp/0/quic-v1"), tls_, nullptr)
          .has_value());
  EXPECT_FALSE(
      manager_->DialQUIC(base::Background(), Addr("/ip4/127.0.0.1/udp/9/quic-v1"), tls_, nullptr)
          .has_value());
  // The refusal came before any client connection was created.
  EXPECT_TRUE(fakes_.ClientArgs().empty());
}

}  // namespace
}  // namespace p2p::quic
