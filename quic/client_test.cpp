/*
 * Runs client dials against fake connections, so that handshakes, failures and version changes are
 * scripted by the test. A dial blocks until its connection is ready or has ended, so the fixture
 * runs it on a second thread and hands back a future. A test steers the outcome either through the
 * OnClient hook, set before the dial starts, or by waiting for the fake to appear and driving it
 * by hand. The checks compare the arguments recorded for the fake with what the caller received.
 * The tests outside the fixture cover the server name rule and dials by address string.
 */
#include "quic/client.h"

#include <gtest/gtest.h>

#include <future>

#include "quic/testing/transport_fixture.h"
#include "quic/udp_socket.h"

namespace quic {
namespace {

// Bounds the wait for a dial; a normal run continues as soon as the future is ready and does not
// spend this time.
constexpr auto kWatchdog = std::chrono::seconds(10);

TEST(ServerNameTest, FilledOnlyWhenUnset) {
  struct Case {
    const char* preset;
    const char* host;
    const char* want;
  };
  const base::Endpoint v4 = *base::Endpoint::FromIP("192.0.2.7", 443);
  // An empty host falls back to the remote IP without its port. The brackets of an IPv6 host go
  // together with the port, so [2001:db8::1]:443 gives 2001:db8::1. The last row shows that a
  // preset name wins over the host.
  const Case cases[] = {
      {"", "", "192.0.2.7"},
      {"", "example.org:443", "example.org"},
      {"", "[2001:db8::1]:443", "2001:db8::1"},
      {"", "example.org", "example.org"},
      {"preset.example", "example.org:443", "preset.example"},
  };
  for (const Case& c : cases) {
    handshake::TLSConfig tls;
    tls.ServerName = c.preset;
    setTLSConfigServerName(tls, v4, c.host);
    EXPECT_EQ(tls.ServerName, c.want) << c.host;
  }
  // The same fallback with an IPv6 remote gives the bare address, without brackets or port.
  handshake::TLSConfig v6;
  setTLSConfigServerName(v6, *base::Endpoint::FromIP("::1", 443), "");
  EXPECT_EQ(v6.ServerName, "::1");
}

class DialTest : public testing::TransportFixture {
 protected:
  // Dials on a task of its own: the fake connection is driven from the test.
  std::future<base::Result<std::shared_ptr<EarlyConnection>>> StartDial(base::Context ctx,
                                                                        Config conf = {},
                                                                        bool early = false) {
    // dial gets a pointer to the config and may still run after this function has returned, so the
    // parameter is copied into the fixture first. A second StartDial overwrites that copy, so the
    // previous dial has to be finished by then.
    conf_ = conf;
    // The async policy forces a separate thread. Under a deferred one, wait_for would report
    // deferred instead of ready, and the dial would not start before get().
    return std::async(std::launch::async, [this, ctx, early] {
      return transport_->dial(ctx, client_.Addr(), "", &tls_, &conf_, early);
    });
  }

  Config conf_;
};

TEST_F(DialTest, SucceedsWhenTheHandshakeCompletesAndRegistersTheSourceID) {
  auto dial = StartDial(base::Background());
  // The fake is created on the dial's thread, so its recorded arguments can be read only once it
  // is known to exist.
  ASSERT_TRUE(fakes_.WaitForClient(1));
  const clientConnArgs args = fakes_.ClientArgs().front();
  EXPECT_EQ(args.srcConnID.Len(), 4);
  // QUIC requires the destination ID that a client invents for its first Initial to be at least 8
  // bytes long; the source ID has no such minimum.
  EXPECT_GE(args.destConnID.Len(), 8);
  EXPECT_EQ(args.tlsConf->ServerName, "127.0.0.1");
  EXPECT_EQ(args.version, protocol::kVersion1);
  EXPECT_EQ(args.initialPacketNumber, 0);
  EXPECT_FALSE(args.hasNegotiatedVersion);
  EXPECT_NE(args.ctx.Value(ConnectionTracingKey), nullptr);
  fakes_.Client().front()->CompleteHandshake();
  ASSERT_EQ(dial.wait_for(kWatchdog), std::future_status::ready);
  auto conn = dial.get();
  ASSERT_TRUE(conn) << conn.error();
  // The fake is converted to packetHandler so that both sides compare the address of the same base
  // subobject.
  EXPECT_EQ(transportTestPeer::Map(*transport_).Get(args.srcConnID).get(),
            static_cast<packetHandler*>(fakes_.Client().front().get()));
}

TEST_F(DialTest, EarlyDialReturnsOnceEarlyDataMayBeSent) {
  fakes_.OnClient = [](testing::FakeQuicConn& conn, const clientConnArgs&) {
    // Only early readiness is signalled and the handshake stays unfinished, so a dial that waited
    // for completion would run into the watchdog.
    conn.MakeEarlyReady();
  };
  auto dial = StartDial(base::Background(), {}, /*early=*/true);
  ASSERT_EQ(dial.wait_for(kWatchdog), std::future_status::ready);
  EXPECT_TRUE(dial.get());
  EXPECT_TRUE(fakes_.ClientArgs().front().enable0RTT);
}

TEST_F(DialTest, FailureIsTheErrorTheConnectionEndedWith) {
  fakes_.OnClient = [](testing::FakeQuicConn& conn, const clientConnArgs&) {
    conn.End(base::Error("handshake failed"));
  };
  auto dial = StartDial(base::Background());
  ASSERT_EQ(dial.wait_for(kWatchdog), std::future_status::ready);
  auto conn = dial.get();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "handshake failed");
}

TEST_F(DialTest, CancelledDialReturnsItsCauseAfterTheConnectionEnded) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto dial = StartDial(ctx);
  // Cancelling before the fake exists would test a different path: the checks below need a
  // connection that was already running.
  ASSERT_TRUE(fakes_.WaitForClient(1));
  auto conn = fakes_.Client().front();
  const base::Error cause("gave up");
  cancel(cause);
  ASSERT_EQ(dial.wait_for(kWatchdog), std::future_status::ready);
  auto result = dial.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(cause));
  // The run task reported before the dial returned.
  ASSERT_EQ(conn->Destroyed().size(), 1u);
  EXPECT_TRUE(conn->Destroyed().front().Is(cause));
  EXPECT_TRUE(conn->RunStarted());
}

TEST_F(DialTest, VersionNegotiationRedialsWithNewIDsUnseenByTheCaller) {
  fakes_.OnClient = [this](testing::FakeQuicConn& conn, const clientConnArgs&) {
    // The hook runs before the new fake joins the list, so an empty list means the first attempt.
    // That one ends with a request to go on at packet number 5 in version 2; the second attempt
    // finds one entry and completes.
    if (fakes_.Client().empty()) {
      conn.End(base::Error(
          errCloseForRecreating{.nextPacketNumber = 5, .nextVersion = protocol::kVersion2},
          "closing connection in order to recreate it"));
    } else {
      conn.CompleteHandshake();
    }
  };
  auto dial = StartDial(base::Background());
  ASSERT_EQ(dial.wait_for(kWatchdog), std::future_status::ready);
  auto conn = dial.get();
  ASSERT_TRUE(conn) << conn.error();
  auto args = fakes_.ClientArgs();
  ASSERT_EQ(args.size(), 2u);
  EXPECT_NE(args[1].srcConnID, args[0].srcConnID);
  EXPECT_NE(args[1].destConnID, args[0].destConnID);
  // Both attempts share one underlying conn, while the connection IDs and the tracing value are
  // new. The packet number goes on at the 5 handed over by the first attempt instead of restarting
  // at 0.
  EXPECT_EQ(args[1].conn, args[0].conn);
  EXPECT_EQ(args[1].version, protocol::kVersion2);
  EXPECT_EQ(args[1].initialPacketNumber, 5);
  EXPECT_TRUE(args[1].hasNegotiatedVersion);
  EXPECT_NE(*args[1].ctx.Value(ConnectionTracingKey), *args[0].ctx.Value(ConnectionTracingKey));
  EXPECT_EQ(conn->get(), static_cast<EarlyConnection*>(fakes_.Client()[1].get()));
}

TEST_F(DialTest, DatagramDialRewritesOnlyItsOwnConnectionsConfig) {
  Config conf;
  conf.EnableDatagrams = true;
  conf.KeepAlivePeriod = base::seconds(25);
  fakes_.OnClient = [](testing::FakeQuicConn& conn, const clientConnArgs&) {
    conn.CompleteHandshake();
  };
  auto dial = StartDial(base::Background(), conf);
  ASSERT_EQ(dial.wait_for(kWatchdog), std::future_status::ready);
  ASSERT_TRUE(dial.get());
  auto conn = fakes_.Client().front();
  // The test waits for the value, so it does not depend on the rewrite being done when the dial
  // returns. 15 s differs from both the caller's 25 s and the 10 s cap in populateConfig, so
  // neither of those can satisfy the predicate.
  ASSERT_TRUE(
      conn->WaitForConfig([](const Config& c) { return c.KeepAlivePeriod == base::seconds(15); }));
  const Config seen = conn->CurrentConfig();
  EXPECT_EQ(seen.InitialStreamReceiveWindow, 8u << 20);
  EXPECT_EQ(seen.MaxStreamReceiveWindow, 16u << 20);
  EXPECT_EQ(seen.InitialConnectionReceiveWindow, 16u << 20);
  EXPECT_EQ(seen.MaxConnectionReceiveWindow, 32u << 20);
  EXPECT_EQ(seen.HandshakeIdleTimeout, base::seconds(5));
  // conf_ is the very object whose address went to dial; 25 s and a window of 0 show that defaults
  // and gaming values were written to another copy.
  EXPECT_EQ(conf_.KeepAlivePeriod, base::seconds(25));
  EXPECT_EQ(conf_.InitialStreamReceiveWindow, 0u);
}

TEST_F(DialTest, DialsNeedATLSConfigAndAValidConfig) {
  // Both dials run on the test's own thread: they are expected to fail before there is a
  // connection to drive.
  auto no_tls = transport_->Dial(base::Background(), client_.Addr(), nullptr, nullptr);
  ASSERT_FALSE(no_tls);
  EXPECT_EQ(no_tls.error().Message(), "quic: tls.Config not set");
  Config bad;
  bad.Versions = {protocol::kVersionDraft29};
  auto invalid = transport_->Dial(base::Background(), client_.Addr(), &tls_, &bad);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(fakes_.Client().empty());
}

TEST_F(DialTest, ClosingTheTransportDestroysDialledConnections) {
  fakes_.OnClient = [](testing::FakeQuicConn& conn, const clientConnArgs&) {
    conn.CompleteHandshake();
  };
  auto dial = StartDial(base::Background());
  ASSERT_EQ(dial.wait_for(kWatchdog), std::future_status::ready);
  ASSERT_TRUE(dial.get());
  ASSERT_TRUE(transport_->Close());
  auto conn = fakes_.Client().front();
  // Nothing waits here, so Close must have delivered the error to the connection by the time it
  // returns.
  ASSERT_FALSE(conn->Destroyed().empty());
  EXPECT_TRUE(IsTransportClosed(conn->Destroyed().front()));
}

TEST(DialAddrEarlyTest, BadAddressesFailBeforeAnyPacket) {
  // The factory is not passed to DialAddrEarly; its being alive is enough for dials to use it, so
  // it is declared before them.
  testing::FakeConnFactory fakes;
  const handshake::TLSConfig tls;
  auto no_port = DialAddrEarly(base::Background(), "localhost", &tls, nullptr);
  ASSERT_FALSE(no_port);
  auto no_tls = DialAddrEarly(base::Background(), "127.0.0.1:4433", nullptr, nullptr);
  ASSERT_FALSE(no_tls);
  EXPECT_EQ(no_tls.error().Message(), "quic: tls.Config not set");
  EXPECT_TRUE(fakes.Client().empty());
}

TEST(DialAddrEarlyTest, SingleUseTransportAllowsZeroLengthIDsAndClosesWithItsConnection) {
  testing::FakeConnFactory fakes;
  fakes.OnClient = [](testing::FakeQuicConn& conn, const clientConnArgs&) {
    conn.MakeEarlyReady();
  };
  const handshake::TLSConfig tls;
  auto conn = DialAddrEarly(base::Background(), "localhost:4433", &tls, nullptr);
  ASSERT_TRUE(conn) << conn.error();
  const clientConnArgs args = fakes.ClientArgs().front();
  // The socket serves a single connection, so packets need no connection ID to find it; the
  // fixture's shared transport uses 4 bytes instead.
  EXPECT_EQ(args.srcConnID.Len(), 0);
  EXPECT_EQ(args.tlsConf->ServerName, "localhost");
  fakes.Client().front()->End(base::Error("done"));
  conn->reset();  // the Transport goes with its connection
}

}  // namespace
}  // namespace quic
