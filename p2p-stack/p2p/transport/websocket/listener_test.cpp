/*
 * Runs a real listener on loopback against clients that connect and send nothing. One test lets
 * the handshake time-out end such a client, the other fills all the handshake slots and then
 * closes the listener. Each picks its time-out so that only the cause under test can explain a
 * closed connection.
 */
#include "p2p-stack/p2p/transport/websocket/listener.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/testing/assert_ok.h"
#include "base/testing/eventually.h"
#include "p2p-stack/p2p/net/reuseport/reuseport.h"
#include "p2p-stack/p2p/transport/websocket/testing/fixtures.h"

namespace p2p::websocket {
namespace {

using namespace std::chrono_literals;

// A plain listener on loopback with its own handshake bound.
struct Served {
  explicit Served(base::Duration handshake_timeout) {
    // Port 0 lets the kernel choose a free port; `at` later holds the real one.
    auto nl = reuseport::PlainListen(*multiaddr::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"));
    EXPECT_TRUE(nl.has_value()) << nl.error();
    auto started = listener::Start(io, {.nl = *nl,
                                        .sampled = false,
                                        .tls = nullptr,
                                        .laddr = {},
                                        .handshake_timeout = handshake_timeout});
    EXPECT_TRUE(started.has_value()) << started.error();
    l = *started;
    at = testing::ListenEndpoint(*l);
  }

  // A client that connects and says nothing.
  std::shared_ptr<network::TcpConn> Silent() const {
    auto c = network::DialTcp(base::Background(), at);
    EXPECT_TRUE(c.has_value()) << c.error();
    return c.value_or(nullptr);
  }

  // Declared before `l`, so it is destroyed after it: the listener needs the service for its whole
  // life.
  ioService io;
  std::shared_ptr<listener> l;
  base::Endpoint at;
};

// What the server does to a silent client: true when it closed the connection within `within`.
bool ClosedWithin(network::TcpConn& conn, base::Duration within) {
  (void)conn.SetReadDeadline(base::RealClock().Now() + within);
  uint8_t byte = 0;
  auto n = conn.Read(std::span(&byte, 1));
  // Only an orderly end counts: a passed deadline, another error or a received byte gives false.
  return !n && n.error().Is(base::kEOF);
}

TEST(WebsocketListenerTest, ASilentClientIsDroppedAtTheHandshakeBound) {
  Served s(200ms);
  auto silent = s.Silent();
  ASSERT_NE(silent, nullptr);
  // Ten seconds leaves room for a slow machine, yet stays below the default bound of 15 seconds,
  // so the 200ms one must be in use.
  EXPECT_TRUE(ClosedWithin(*silent, 10s));
  // The listener goes on.
  auto client = testing::rawClient::Connect(s.at, "/", {});
  ASSERT_TRUE(client.has_value()) << client.error();
  ASSERT_OK(s.l->Accept());
}

TEST(WebsocketListenerTest, HandshakesBeyondTheBoundAreRefusedAndCloseEndsTheRest) {
  // A bound of 60 seconds outlasts the 10-second waits below, so no close seen there comes from
  // the time-out.
  Served s(60s);
  std::vector<std::shared_ptr<network::TcpConn>> waiting;
  for (int i = 0; i < kMaxServerHandshakes; ++i) waiting.push_back(s.Silent());
  auto extra = s.Silent();
  ASSERT_NE(extra, nullptr);
  EXPECT_TRUE(ClosedWithin(*extra, 10s)) << "closed at once, not held";
  EXPECT_TRUE(base::testing::Eventually([&] { return s.l->Refused() == 1; }));
  ASSERT_NE(waiting.front(), nullptr);
  EXPECT_FALSE(ClosedWithin(*waiting.front(), 100ms)) << "the others still wait";

  ASSERT_OK(s.l->Close());
  for (auto& c : waiting) {
    ASSERT_NE(c, nullptr);
    // Close only posts the aborts, so a client may see its end a little later.
    EXPECT_TRUE(ClosedWithin(*c, 10s));
  }
  EXPECT_TRUE(s.l->Accept().error().Is(network::ErrListenerClosed));
}

}  // namespace
}  // namespace p2p::websocket
