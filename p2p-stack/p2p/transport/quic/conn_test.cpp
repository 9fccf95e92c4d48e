/*
 * Drives `conn` against a FakeQUICConnection, which the tests feed with datagrams, streams,
 * failures and a peer's close, and from which they read back what was sent and the close code.
 * Each test builds its own ConnFixture, which joins the connection to a transport and to a scope
 * that counts its Done calls. Where a peer's close or a deadline has to end a blocking call, that
 * call runs on a second thread and its result is read after the join. The deadline test uses a
 * manual clock, so its time moves only when the test advances it.
 */
#include "p2p-stack/p2p/transport/quic/conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/core/network/testing/counting_scope.h"
#include "p2p-stack/p2p/transport/quic/stream.h"
#include "p2p-stack/p2p/transport/quic/testing/fake_quic_conn.h"
#include "p2p-stack/p2p/transport/quic/transport.h"
#include "p2p-stack/p2p/transport/quicreuse/testing/conn_manager.h"
#include "quic/errors.h"
#include "quic/stream_errors.h"
#include "quic/udp_socket.h"

namespace p2p::quic {
namespace {

using testing::FakeQUICConnection;
using testing::FakeQUICStream;
using namespace std::chrono_literals;

crypto::PrivKeyPtr NewKey() { return crypto::GenerateEd25519Key(crypto::SecureRandom)->priv; }

multiaddr::Multiaddr Addr(std::string_view text) { return *multiaddr::Multiaddr::Parse(text); }

struct ConnFixture {
  // The clock is taken by reference, so a test with its own clock declares it before the fixture
  // and it is destroyed after it.
  explicit ConnFixture(bool datagrams, base::Clock& clock = base::RealClock()) {
    std::vector<transport::Option> opts;
    if (datagrams) opts.push_back(WithDatagrams(true));
    t = *NewTransport(NewKey(), quicreuse::testing::NewTestConnManager(), {}, nullptr, nullptr,
                      opts);
    qconn = std::make_shared<FakeQUICConnection>(*base::Endpoint::FromIP("192.0.2.1", 4001),
                                                 *base::Endpoint::FromIP("198.51.100.7", 4001));
    auto remote_key = NewKey();
    // The remote public key and peer ID come from one key pair, so they agree with each other. The
    // local peer ID stays empty.
    c = std::make_shared<conn>(qconn, t, scope, peer::ID(), Addr("/ip4/192.0.2.1/udp/4001/quic-v1"),
                               remote_key->GetPublic(), *peer::IDFromPrivateKey(*remote_key),
                               Addr("/ip4/198.51.100.7/udp/4001/quic-v1"), clock);
    // listener::Accept does the same after wrapping a connection. Without this entry the transport
    // would not know the connection, and the close test could not show that closing removes it.
    t->addConn(*qconn, c);
  }

  std::shared_ptr<transport> t;
  std::shared_ptr<FakeQUICConnection> qconn;
  std::shared_ptr<network::testing::CountingScope> scope =
      std::make_shared<network::testing::CountingScope>();
  std::shared_ptr<conn> c;
};

TEST(QUICConnTest, DatagramOperationsWithoutDatagramsFailWithAFreshError) {
  ConnFixture f(/*datagrams=*/false);
  EXPECT_EQ(f.c->MaxDatagramSize(), 0);
  auto sent = f.c->SendDatagram(base::Bytes(10));
  auto received = f.c->ReceiveDatagram(base::Background());
  auto deadline = f.c->SetDatagramReadDeadline(base::Time());
  // All three must have failed before the loop may call error() on them.
  ASSERT_FALSE(sent || received || deadline);
  for (const base::Error& err : {sent.error(), received.error(), deadline.error()}) {
    EXPECT_EQ(err.Message(), "datagrams not supported");
  }
  // The texts are equal, yet the errors do not match: each call makes its own error instead of
  // returning a shared one.
  EXPECT_FALSE(sent.error().Is(received.error()));
  EXPECT_TRUE(f.qconn->sentDatagrams().empty());
}

TEST(QUICConnTest, DatagramsPassToTheQUICConnectionUnchanged) {
  ConnFixture f(/*datagrams=*/true);
  EXPECT_EQ(f.c->MaxDatagramSize(), 1280);
  base::Bytes payload(1200);
  // The cast wraps at 256, so byte 256 is 0 again and the 1200 bytes hold every byte value at
  // least four times. A payload cut short or shifted would not compare equal.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(f.c->SendDatagram(payload).has_value());
  EXPECT_THAT(f.qconn->sentDatagrams(), ::testing::ElementsAre(payload));

  f.qconn->PushDatagram(payload);
  auto got = f.c->ReceiveDatagram(base::Background());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, payload);

  // The QUIC layer's refusals reach the caller as they are.
  const base::Error too_large("DATAGRAM frame too large (max 1243)");
  f.qconn->FailSends(too_large);
  auto refused = f.c->SendDatagram(base::Bytes(1300));
  ASSERT_FALSE(refused.has_value());
  // Equal text would not be enough, since two errors built separately do not match. The QUIC
  // layer's own error has to come through.
  EXPECT_TRUE(refused.error().Is(too_large));
}

TEST(QUICConnTest, ReceiveDatagramEndsWithItsContextOrTheConnection) {
  ConnFixture f(/*datagrams=*/true);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call, so the receive ends at once and needs no second thread.
  cancel();
  auto cancelled = f.c->ReceiveDatagram(ctx);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(base::kCanceled));

  f.qconn->CloseByPeer(9);
  // The background context never ends, so only the peer's close can end this receive.
  auto closed = f.c->ReceiveDatagram(base::Background());
  ASSERT_FALSE(closed.has_value());
  // Datagram calls leave the QUIC error in its own type, with the peer's code 9 inside.
  // AcceptStream, by contrast, reports a peer's close as a network::ConnError.
  const auto* app = closed.error().As<::quic::qerr::ApplicationError>();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->ErrorCode, 9u);
}

TEST(QUICConnTest, DatagramReadDeadlineBoundsLaterReceives) {
  base::ManualClock clock;
  ConnFixture f(/*datagrams=*/true, clock);
  // Queued before any deadline is set, so the first receive below has data at hand and still has
  // to fail.
  f.qconn->PushDatagram({1});

  // Passed: fails at once and leaves the datagram queued.
  ASSERT_TRUE(f.c->SetDatagramReadDeadline(clock.Now() - 1s).has_value());
  auto passed = f.c->ReceiveDatagram(base::Background());
  ASSERT_FALSE(passed.has_value());
  EXPECT_TRUE(passed.error().Is(base::kDeadlineExceeded));

  // Cleared: the queued datagram is there.
  ASSERT_TRUE(f.c->SetDatagramReadDeadline(std::nullopt).has_value());
  auto queued = f.c->ReceiveDatagram(base::Background());
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(*queued, base::Bytes{1});

  // Ahead: a waiting receive ends when the deadline comes.
  ASSERT_TRUE(f.c->SetDatagramReadDeadline(clock.Now() + 5s).has_value());
  // Written by the reader thread and read here only after join(), which orders the two accesses.
  std::optional<base::Result<base::Bytes>> waited;
  std::thread reader([&] { waited = f.c->ReceiveDatagram(base::Background()); });
  // Waits until the receive has armed its deadline timer. If the clock advanced first, the receive
  // would find a deadline already passed, and the waiting path would go untested.
  ASSERT_TRUE(clock.AwaitTimers(1, 10s));
  // Lands exactly on the deadline, 5 s after it was set: reaching it is enough to end the wait.
  clock.Advance(5s);
  reader.join();
  ASSERT_FALSE(waited->has_value());
  EXPECT_TRUE(waited->error().Is(base::kDeadlineExceeded));
}

TEST(QUICConnTest, DescribesItself) {
  ConnFixture f(/*datagrams=*/true);
  EXPECT_EQ(f.c->ID(), "/ip4/192.0.2.1/udp/4001/quic-v1->/ip4/198.51.100.7/udp/4001/quic-v1");
  const network::ConnectionState state = f.c->ConnState();
  EXPECT_EQ(state.Transport, "quic-v1");
  EXPECT_TRUE(state.Security.empty() && state.StreamMultiplexer.empty());
  EXPECT_FALSE(state.UsedEarlyMuxerNegotiation);
  EXPECT_EQ(&f.c->Transport(), f.t.get());

  auto s = f.c->NewStream(base::Background());
  ASSERT_TRUE(s.has_value());
  // The stream just opened is not tracked by the connection, so both the list and the count stay
  // empty.
  EXPECT_TRUE(f.c->GetStreams().empty());
  const network::ConnStats stat = f.c->Stat();
  EXPECT_EQ(stat.NumStreams, 0);
  EXPECT_EQ(stat.Stats.Direction, network::Direction::DirUnknown);
  EXPECT_FALSE(stat.Stats.Limited);
}

TEST(QUICConnTest, ClosingTwiceSendsTheFirstCodeAndEndsTheScopeOnce) {
  ConnFixture f(/*datagrams=*/true);
  // The baseline: growth is allowed while the connection is in the transport's table, so the
  // refusal at the end comes from its removal.
  EXPECT_TRUE(f.t->allowWindowIncrease(*f.qconn, 1024));
  EXPECT_FALSE(f.c->IsClosed());

  EXPECT_TRUE(f.c->CloseWithError(0x1007).has_value());
  // The second close succeeds as well, but neither replaces the code 0x1007 already sent nor ends
  // the scope again.
  EXPECT_TRUE(f.c->Close().has_value());

  EXPECT_TRUE(f.c->IsClosed());
  EXPECT_EQ(f.qconn->closed()->first, 0x1007u);
  EXPECT_EQ(f.scope->done, 1);
  // Out of the table: no more window growth is charged to it.
  EXPECT_FALSE(f.t->allowWindowIncrease(*f.qconn, 1024));
}

TEST(QUICConnTest, ThePeersCloseEndsAcceptStreamWithARemoteConnError) {
  ConnFixture f(/*datagrams=*/true);
  std::optional<base::Result<std::shared_ptr<network::MuxedStream>>> accepted;
  // The peer's close may come before or after this thread blocks in AcceptStream, and the result
  // has to be the same either way.
  std::thread acceptor([&] { accepted = f.c->AcceptStream(); });
  f.qconn->CloseByPeer(0x1007);
  acceptor.join();
  ASSERT_FALSE(accepted->has_value());
  EXPECT_TRUE(network::IsConnError(accepted->error(),
                                   network::ConnError{.Remote = true, .ErrorCode = 0x1007}));
  EXPECT_TRUE(f.c->IsClosed());
  // The peer's close leaves table and scope to the local Close that follows.
  EXPECT_EQ(f.scope->done, 0);
}

TEST(QUICConnTest, OpenAndAcceptHandOutQUICStreams) {
  ConnFixture f(/*datagrams=*/true);
  auto peer_stream = std::make_shared<FakeQUICStream>();
  f.qconn->PushStream(peer_stream);
  auto accepted = f.c->AcceptStream();
  ASSERT_TRUE(accepted.has_value());
  // The cast reaches the wrapped QUIC stream, to check that it is the very object the peer's side
  // pushed.
  EXPECT_EQ(std::dynamic_pointer_cast<stream>(*accepted)->Stream, peer_stream);

  auto opened = f.c->NewStream(base::Background());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ((*opened)->ID(), "quic-stream");
  // Setting a protocol is accepted but not stored: Protocol() stays empty.
  EXPECT_TRUE((*opened)->SetProtocol("/echo/1.0.0").has_value());
  EXPECT_TRUE((*opened)->Protocol().empty());
  EXPECT_EQ((*opened)->Conn(), f.c);
  // The stream has a scope that accepts any service name, so callers need no null check.
  ASSERT_NE((*opened)->Scope(), nullptr);
  EXPECT_TRUE((*opened)->Scope()->SetService("any").has_value());

  // Set after the successful open above, so it affects the next one. The QUIC stream error must
  // come out as a network::StreamError with code 5 and the remote flag kept.
  f.qconn->FailOpen(
      ::quic::ToError(::quic::StreamError{.StreamID = {}, .ErrorCode = 5, .Remote = true}));
  auto failed = f.c->OpenStream(base::Background());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(
      network::IsStreamError(failed.error(), network::StreamError{.ErrorCode = 5, .Remote = true}));
}

}  // namespace
}  // namespace p2p::quic
