/*
 * Tests how a connection takes in its peer's transport parameters and what follows from them:
 * datagram limits, stream send windows, timeouts, MTU discovery and the errors for bad parameters.
 * Most tests build a ReceiveFixture, feed it edited parameters through handleTransportParameters
 * and read the outcome through the public calls or connectionPeer. The datagram tests share
 * helpers that try the limit from both sides and then check that the packer accepts the same size.
 * The timeout tests run the real loop on another task against a manual clock, so each step must
 * wait for the loop to arm its timer before time is advanced.
 */
#include <gtest/gtest.h>

#include <memory>

#include <fmt/format.h>

#include "base/task.h"
#include "base/text.h"
#include "quic/connection.h"
#include "quic/datagram_errors.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/testing/frame_bytes.h"
#include "quic/stream_errors.h"
#include "quic/testing/connection_peer.h"
#include "quic/testing/receive_fixture.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using protocol::EncryptionLevel;

// Hands the peer's parameters to a server connection, which applies them at once.
void PeerAnnounces(testing::ReceiveFixture& f, const wire::TransportParameters& p) {
  // A server needs no matching original destination or Retry ID, so the fixture's parameters pass
  // with just the field under test changed. A failed assertion here leaves only this helper, not
  // the calling test.
  auto handled = f.conn->handleTransportParameters(p);
  ASSERT_TRUE(handled.has_value()) << handled.error().Message();
}

// A server with datagrams on whose peer takes DATAGRAM frames of up to 16383 bytes.
std::unique_ptr<testing::ReceiveFixture> ServerWithPeerDatagrams() {
  Config config;
  config.EnableDatagrams = true;
  auto f = std::make_unique<testing::ReceiveFixture>(protocol::Perspective::kServer, config);
  wire::TransportParameters p = f->PeerParams();
  p.MaxDatagramFrameSize = 16383;
  PeerAnnounces(*f, p);
  return f;
}

// A discoverer that has settled at a fixed size.
class SettledMTU final : public mtuDiscoverer {
 public:
  // Stands in for the real discoverer where a test needs a known packet size. It never asks for a
  // probe, so the size stays as given and no probe packets mix with the traffic under test.
  explicit SettledMTU(protocol::ByteCount size) : size_(size) {}
  [[nodiscard]] protocol::ByteCount CurrentSize() const override { return size_; }
  [[nodiscard]] mtuProbe GetPing(base::Time) override { return {}; }
  void Reset(base::Time, protocol::ByteCount, protocol::ByteCount) override {}
  [[nodiscard]] bool ShouldSendProbe(base::Time) const override { return false; }
  void Start(base::Time) override {}

 private:
  protocol::ByteCount size_;
};

// The largest payload SendDatagram takes, found by trying it and the next size up.
void ExpectDatagramLimit(testing::ReceiveFixture& f, int64_t limit) {
  // The accepted datagram stays in the queue, and ExpectPacked relies on that to find it. With a
  // limit of 0 this sends an empty payload, which is still allowed.
  EXPECT_TRUE(f.conn->SendDatagram(base::Bytes(static_cast<size_t>(limit), 1)).has_value());
  auto refused = f.conn->SendDatagram(base::Bytes(static_cast<size_t>(limit) + 1, 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "DATAGRAM frame too large");
  const auto* too_large = refused.error().As<DatagramTooLargeError>();
  ASSERT_NE(too_large, nullptr);
  EXPECT_TRUE(too_large->Is(DatagramTooLargeError{.MaxDatagramPayloadSize = limit}));
  // Is compares the size as well, so an error that reports a limit one byte off would be noticed.
  EXPECT_FALSE(too_large->Is(DatagramTooLargeError{.MaxDatagramPayloadSize = limit + 1}));
}

// The first two cases are bound by the packet: 1452 - 27 - 3 = 1422. The others are bound by the
// peer's frame size: 1000 - 3 = 997, then 65 - 2 = 63, where a length up to 63 needs one byte
// instead of two, and finally 1, which leaves no room for data.
TEST(ConnectionParamsTest, DatagramLimitIsTheSmallerOfFrameRoomAndPacketRoom) {
  struct Case {
    protocol::ByteCount peer_max_frame;
    uint16_t initial_packet_size;
    int64_t limit;
  };
  const std::vector<Case> cases = {
      // 8-byte peer ID, 2-byte packet numbers: 1280 - 27 of packet, - 3 of DATAGRAM frame header.
      {16383, 1280, 1250}, {16383, 1452, 1422}, {1000, 1452, 997}, {65, 1280, 63}, {1, 1280, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("peer {} packet {}", c.peer_max_frame, c.initial_packet_size));
    Config config;
    config.EnableDatagrams = true;
    // Has to be set before the fixture is built, since the connection derives its first limit from
    // it when the parameters are applied.
    config.InitialPacketSize = c.initial_packet_size;
    testing::ReceiveFixture f(protocol::Perspective::kServer, config);
    wire::TransportParameters p = f.PeerParams();
    p.MaxDatagramFrameSize = c.peer_max_frame;
    PeerAnnounces(f, p);
    ExpectDatagramLimit(f, c.limit);
  }
}

// Sends a packet and has the peer acknowledge it after `later` more packets were sent.
void AckFirstPacketAfter(testing::ReceiveFixture& f, int later) {
  // Works on the sent packet handler directly, so packets count as sent without passing through
  // the packer or the send queue. A datagram waiting in the queue would not be consumed.
  ackhandler::SentPacketHandler& sent = *connectionPeer::SentPacketHandler(*f.conn);
  const protocol::PacketNumber first = sent.PopPacketNumber(EncryptionLevel::k1RTT);
  std::vector<ackhandler::Frame> frames;
  // The first packet carries a PING, which makes it ack-eliciting; the later ones carry no frames
  // and only use up packet numbers.
  frames.push_back(ackhandler::Frame{.frame = std::make_unique<wire::PingFrame>()});
  sent.SentPacket(f.clock.Now(), first, protocol::kInvalidPacketNumber, {}, std::move(frames),
                  EncryptionLevel::k1RTT, protocol::ECN::kNon, 1200, false, false);
  for (int i = 0; i < later; ++i) {
    sent.SentPacket(f.clock.Now(), sent.PopPacketNumber(EncryptionLevel::k1RTT),
                    protocol::kInvalidPacketNumber, {}, {}, EncryptionLevel::k1RTT,
                    protocol::ECN::kNon, 50, false, false);
  }
  wire::AckFrame ack;
  // The range covers the first packet alone, so the later ones remain unacknowledged and widen the
  // gap that decides the packet number length.
  ack.AckRanges.push_back(wire::AckRange{.Smallest = first, .Largest = first});
  // The ACK goes through handleFrames in wire form, so the connection's own reaction to it runs
  // too, including the new datagram limit.
  base::Bytes payload = wire::testing::Written(ack);
  ASSERT_TRUE(
      f.conn->handleFrames(payload, f.OwnConnID(), EncryptionLevel::k1RTT, nullptr, f.clock.Now())
          .has_value());
}

// An acknowledgement after MTU discovery found 1441 bytes raises the limit to 1411.
TEST(ConnectionParamsTest, DiscoveredPacketSizeRaisesTheDatagramLimit) {
  auto fixture = ServerWithPeerDatagrams();
  testing::ReceiveFixture& f = *fixture;
  // Replaced after the parameters were applied, as applying them creates a discoverer. The limit
  // follows only with the next acknowledgement: 1441 - 27 - 3 = 1411.
  connectionPeer::MtuDiscoverer(*f.conn) = std::make_unique<SettledMTU>(1441);
  AckFirstPacketAfter(f, 0);
  EXPECT_EQ(connectionPeer::CurrentMTUEstimate(*f.conn).load(), 1411u);
  ExpectDatagramLimit(f, 1411);
}

// The packer's view of the queued datagram: kept and packed, or thrown away as oversize.
void ExpectPacked(testing::ReceiveFixture& f, int64_t size) {
  // Asks the packer for one packet at the connection's current packet number state, so its
  // overhead is the one the limit was computed for.
  payload p = connectionPeer::AppDataComposer(*f.conn)->composeNextPacket(
      protocol::kMaxPacketBufferSize, false, false, f.clock.Now(),
      connectionPeer::Version(*f.conn));
  EXPECT_EQ(connectionPeer::AppDataComposer(*f.conn)->DroppedOversizeDatagrams(), 0u)
      << "the packer dropped a datagram SendDatagram had accepted";
  ASSERT_FALSE(p.frames.empty());
  // `d` points into `p`, which has to stay alive while the frame is examined. The datagram is
  // expected as the first frame.
  const auto* d = dynamic_cast<const wire::DatagramFrame*>(p.frames.front().frame.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(static_cast<int64_t>(d->Data.size()), size);
}

// The reported limit is what the packer lets through alone in a packet: a datagram of exactly
// that size is never dropped on its way out, whatever the peer's ID and packet-number lengths.
TEST(ConnectionParamsTest, ADatagramOfTheReportedLimitAlwaysLeaves) {
  struct Case {
    uint8_t id_len;
    protocol::PacketNumberLen pn_len;
    int64_t limit;  // 1280 - (1 + id + pn + 16) - 3 of DATAGRAM frame header
  };
  const Case cases[] = {
      {0, 2, 1258}, {4, 2, 1254}, {8, 2, 1250}, {20, 2, 1238},
      {0, 3, 1257}, {4, 3, 1253}, {8, 3, 1249}, {20, 3, 1237},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("ID of {} bytes, {}-byte packet numbers", c.id_len, c.pn_len));
    auto fixture = ServerWithPeerDatagrams();
    testing::ReceiveFixture& f = *fixture;
    // The limit was first computed with the fixture's 8-byte ID. The acknowledgement that follows
    // makes the connection compute it again, so the ID must be swapped before it.
    connectionPeer::HandshakeDestConnID(*f.conn) =
        protocol::ParseConnectionID(base::Bytes(c.id_len, 0x5a));
    // Three-byte numbers once 2^15 packets are out past the largest acknowledged one.
    AckFirstPacketAfter(f, c.pn_len == 3 ? 1 << 15 : 0);
    // Confirms the setup: were the number length not the intended one, the expected limit would be
    // wrong for a reason unrelated to the limit itself.
    ASSERT_EQ(
        connectionPeer::SentPacketHandler(*f.conn)->PeekPacketNumber(EncryptionLevel::k1RTT).second,
        c.pn_len);
    ExpectDatagramLimit(f, c.limit);
    ExpectPacked(f, c.limit);
  }
}

// A peer that takes packets of at most 1200 bytes lowers the limit below what the initial packet
// size allowed, so that SendDatagram refuses what could never leave.
TEST(ConnectionParamsTest, PeersSmallerPacketSizeLowersTheDatagramLimit) {
  Config config;
  config.EnableDatagrams = true;
  testing::ReceiveFixture f(protocol::Perspective::kServer, config);
  wire::TransportParameters p = f.PeerParams();
  p.MaxDatagramFrameSize = 16383;
  // Below the default initial size of 1280, so the peer's value and not our configuration decides
  // the packet size.
  p.MaxUDPPayloadSize = 1200;
  PeerAnnounces(f, p);
  // 1200 - (1 + 8 + 2 + 16) - 3.
  ExpectDatagramLimit(f, 1170);
  ExpectPacked(f, 1170);
}

// The two directions are independent. With our datagrams on and the peer's off, sending fails
// while receiving works; with ours off, receiving fails.
TEST(ConnectionParamsTest, SendingNeedsThePeersSupportReceivingOurOwn) {
  Config config;
  config.EnableDatagrams = true;
  testing::ReceiveFixture f(protocol::Perspective::kServer, config);
  PeerAnnounces(f, f.PeerParams());  // no max_datagram_frame_size
  auto refused = f.conn->SendDatagram(base::Bytes{1});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrDatagramSupportDisabled()));
  EXPECT_EQ(refused.error().Message(), "datagram support disabled");
  EXPECT_FALSE(f.conn->ConnectionState().SupportsDatagrams);

  wire::DatagramFrame d;
  d.Data = {4, 2};
  // The frame is placed in the queue directly and before ReceiveDatagram, so the call finds it
  // there and does not have to wait. A copy is passed, which leaves `d` intact for the comparison.
  connectionPeer::DatagramQueue(*f.conn)->HandleDatagramFrame(wire::DatagramFrame(d));
  auto received = f.conn->ReceiveDatagram(base::Background());
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received, d.Data);

  testing::ReceiveFixture plain(protocol::Perspective::kServer);
  auto disabled = plain.conn->ReceiveDatagram(base::Background());
  ASSERT_FALSE(disabled.has_value());
  EXPECT_EQ(disabled.error().Message(), "datagram support disabled");
}

TEST(ConnectionParamsTest, DatagramIsCopiedAndQueued) {
  auto fixture = ServerWithPeerDatagrams();
  testing::ReceiveFixture& f = *fixture;
  EXPECT_TRUE(f.conn->ConnectionState().SupportsDatagrams);
  base::Bytes payload = {1, 2, 3};
  ASSERT_TRUE(f.conn->SendDatagram(payload).has_value());
  // Changing the caller's buffer after the call shows that the queued frame has its own copy.
  payload[0] = 9;
  const wire::DatagramFrame* queued = connectionPeer::DatagramQueue(*f.conn)->Peek();
  ASSERT_NE(queued, nullptr);
  EXPECT_EQ(queued->Data, (base::Bytes{1, 2, 3}));
  EXPECT_TRUE(queued->DataLenPresent);
  // A raised wake-up means that the sender was asked to run, not just that the frame was queued.
  EXPECT_TRUE(connectionPeer::Wake(*f.conn).TryTake());
}

// A closed connection sends no datagram, so it must not report one as sent.
TEST(ConnectionParamsTest, SendDatagramAfterCloseReturnsTheCloseError) {
  auto fixture = ServerWithPeerDatagrams();
  testing::ReceiveFixture& f = *fixture;
  const base::Error closed = qerr::ToError(qerr::ApplicationError{.ErrorCode = 7});
  // Closes only the queue, which is enough to make Add fail. SendDatagram must pass on that same
  // error and leave nothing queued.
  connectionPeer::DatagramQueue(*f.conn)->CloseWithError(closed);
  auto sent = f.conn->SendDatagram(base::Bytes{1});
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().Is(closed));
  EXPECT_EQ(connectionPeer::DatagramQueue(*f.conn)->Peek(), nullptr);
}

// Each case changes one ID in parameters that otherwise match, so only one check can fail. An
// empty message marks the case that must succeed.
TEST(ConnectionParamsTest, ClientChecksTheServersConnectionIDs) {
  const protocol::ConnectionID other = protocol::ParseConnectionID(base::Bytes(8, 0xee));
  const protocol::ConnectionID retry = protocol::ParseConnectionID(base::Bytes(8, 0xaa));
  struct Case {
    const char* name;
    bool retried;
    std::function<void(wire::TransportParameters&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"initial_source_connection_id", false,
       [&](wire::TransportParameters& p) { p.InitialSourceConnectionID = other; },
       "expected initial_source_connection_id to equal 5152535455565758, is eeeeeeeeeeeeeeee"},
      {"original_destination_connection_id", false,
       [&](wire::TransportParameters& p) { p.OriginalDestinationConnectionID = other; },
       "expected original_destination_connection_id to equal 8394c8f03e515708, is "
       "eeeeeeeeeeeeeeee"},
      {"retry_source_connection_id missing", true, [](wire::TransportParameters&) {},
       "missing retry_source_connection_id"},
      {"retry_source_connection_id differs", true,
       [&](wire::TransportParameters& p) { p.RetrySourceConnectionID = other; },
       "expected retry_source_connection_id to equal aaaaaaaaaaaaaaaa, is eeeeeeeeeeeeeeee"},
      {"retry_source_connection_id without Retry", false,
       [&](wire::TransportParameters& p) { p.RetrySourceConnectionID = retry; },
       "received retry_source_connection_id, although no Retry was performed"},
      {"all as expected after a Retry", true,
       [&](wire::TransportParameters& p) { p.RetrySourceConnectionID = retry; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ReceiveFixture f(protocol::Perspective::kClient);
    // The client expects the server's initial source ID to equal this one, so it is set to the ID
    // used in the fixture's parameters.
    connectionPeer::HandshakeDestConnID(*f.conn) = testing::kServerConnID;
    // Setting the Retry ID makes the client behave as if it had followed a Retry. In the missing
    // case the parameters stay unchanged, and the absence alone is the error.
    if (c.retried) connectionPeer::RetrySrcConnID(*f.conn) = retry;
    wire::TransportParameters p = f.PeerParams();
    c.change(p);
    auto handled = f.conn->handleTransportParameters(p);
    if (c.message.empty()) {
      EXPECT_TRUE(handled.has_value()) << handled.error().Message();
      continue;
    }
    ASSERT_FALSE(handled.has_value());
    const auto* te = handled.error().As<qerr::TransportError>();
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->ErrorCode, qerr::TransportErrorCode::kTransportParameterError);
    EXPECT_EQ(te->ErrorMessage, c.message);
    // The checks run before the parameters are stored, so a refused set must leave nothing behind.
    EXPECT_EQ(connectionPeer::PeerParams(*f.conn).load(), nullptr);
  }
}

// Both runs restore a set and then receive half its InitialMaxData. Only with accepted 0-RTT is
// that a protocol violation; otherwise the new, lower limit simply replaces the old one.
TEST(ConnectionParamsTest, ServerMayNotReduceLimitsAfterAccepting0RTT) {
  for (bool used_0rtt : {true, false}) {
    SCOPED_TRACE(used_0rtt ? "0-RTT accepted" : "0-RTT not used");
    testing::ReceiveFixture f(protocol::Perspective::kClient);
    connectionPeer::HandshakeDestConnID(*f.conn) = testing::kServerConnID;
    const wire::TransportParameters restored = f.PeerParams();
    // Must come before handleTransportParameters: with nothing stored, there is nothing to compare
    // and the lower limit would pass.
    f.conn->restoreTransportParameters(restored);
    f.crypto->used_0rtt = used_0rtt;
    wire::TransportParameters lowered = restored;
    lowered.InitialMaxData = restored.InitialMaxData / 2;
    auto handled = f.conn->handleTransportParameters(lowered);
    if (!used_0rtt) {
      EXPECT_TRUE(handled.has_value());
      continue;
    }
    ASSERT_FALSE(handled.has_value());
    const auto* te = handled.error().As<qerr::TransportError>();
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->ErrorCode, qerr::TransportErrorCode::kProtocolViolation);
    EXPECT_EQ(te->ErrorMessage, "server sent reduced limits after accepting 0-RTT data");
  }
}

// The idle timeout is the smaller of our 30 s and the peer's, unless the peer announced zero. The
// keep-alive is the smaller of 20 s and half of that result, so 8 s gives 4 s and 60 s gives 30 s
// and 15 s. The 20 s period is never the smaller one here.
TEST(ConnectionParamsTest, IdleTimeoutAndKeepAliveFollowThePeer) {
  struct Case {
    base::Duration peer;
    base::Duration idle;
    base::Duration keep_alive;
  };
  const std::vector<Case> cases = {
      {8s, 8s, 4s},
      {5s, 5s, 2500ms},
      {0s, 30s, 15s},  // the peer announced none
      {60s, 30s, 15s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::DurationString(c.peer));
    Config config;
    config.MaxIdleTimeout = 30s;
    config.KeepAlivePeriod = 20s;
    testing::ReceiveFixture f(protocol::Perspective::kServer, config);
    wire::TransportParameters p = f.PeerParams();
    p.MaxIdleTimeout = c.peer;
    PeerAnnounces(f, p);
    EXPECT_EQ(connectionPeer::Timing(*f.conn).idleTimeout, c.idle);
    EXPECT_EQ(connectionPeer::Timing(*f.conn).keepAliveInterval, c.keep_alive);
  }
}

TEST(ConnectionParamsTest, PeersPacketSizeCapsMTUDiscovery) {
  testing::ReceiveFixture f(protocol::Perspective::kServer);
  wire::TransportParameters p = f.PeerParams();
  p.MaxUDPPayloadSize = 1200;
  PeerAnnounces(f, p);
  ASSERT_NE(connectionPeer::MtuDiscoverer(*f.conn), nullptr);
  // The search starts at 1200 rather than at the larger default initial size, because the peer's
  // maximum also bounds the starting point.
  EXPECT_EQ(connectionPeer::MtuDiscoverer(*f.conn)->CurrentSize(), 1200);
  // On a server, readiness is announced as part of handling the parameters, so it has already
  // fired here.
  EXPECT_TRUE(f.conn->earlyConnReady().IsFired());
  EXPECT_EQ(connectionPeer::RttStats(*f.conn).MaxAckDelay(), p.MaxAckDelay);
}

TEST(ConnectionParamsTest, StreamSendWindowsFollowDirectionAndOpener) {
  testing::ReceiveFixture f(protocol::Perspective::kServer);
  wire::TransportParameters p = f.PeerParams();
  // Large enough that the connection-wide window can't be what limits a stream's send window
  // below.
  p.InitialMaxData = 1 << 30;
  p.InitialMaxStreamDataBidiLocal = 100;
  p.InitialMaxStreamDataBidiRemote = 200;
  p.InitialMaxStreamDataUni = 300;
  PeerAnnounces(f, p);
  struct Case {
    int64_t id;
    protocol::ByteCount window;
  };
  // 0: bidi by the client (the peer), 1: bidi by us, 2 and 3: uni.
  for (const Case& c : std::vector<Case>{{0, 100}, {1, 200}, {2, 300}, {3, 300}}) {
    SCOPED_TRACE(c.id);
    // Stream 0 was opened by the client, so the server may send what the client allows on its own
    // streams, 100. Stream 1 is ours and gets 200. Direction is tested before opener, so both
    // unidirectional IDs get 300.
    EXPECT_EQ(f.conn->newFlowController(protocol::StreamID{c.id})->SendWindowSize(), c.window);
  }
}

TEST(ConnectionParamsTest, CompletedUnknownStreamClosesTheConnection) {
  testing::ReceiveFixture f(protocol::Perspective::kServer);
  // Stream 4 would be the client's second bidirectional stream, but it was never opened.
  // DeleteStream therefore fails, and onStreamCompleted closes the connection with that error.
  f.conn->onStreamCompleted(protocol::StreamID{4});
  EXPECT_TRUE(f.CloseCause().has_value());
}

// The error code is given in hexadecimal and printed in decimal, so 0x10 appears as 16. The
// datagram text leaves out the size, which callers read from the typed error.
TEST(ConnectionParamsTest, ErrorTexts) {
  EXPECT_EQ(
      ToError(StreamError{.StreamID = protocol::StreamID{4}, .ErrorCode = 0x10, .Remote = true})
          .Message(),
      "stream 4 canceled by remote with error code 16");
  EXPECT_EQ(ToError(DatagramTooLargeError{.MaxDatagramPayloadSize = 5}).Message(),
            "DATAGRAM frame too large");
}

// The run loop on a manual clock, with the negotiated time-outs.
class ConnectionTimeoutsTest : public ::testing::Test {
 protected:
  // Runs the connection's loop; leaving the scope ends it (also when an assertion failed).
  class Running {
   public:
    // The task writes `result` and uses conn_, so both are declared before task_: they exist when
    // the loop starts and outlive the task on destruction.
    explicit Running(testing::ReceiveFixture& f)
        : conn_(f.conn), task_([this](const base::Context&) { result = conn_->run(); }) {}
    // Makes run() return; otherwise a loop on a clock that no one advances any more might never
    // end.
    ~Running() { conn_->destroyImpl(base::Error("test over")); }
    // Waits up to 30 s of real time. `result` may be read only after this returned true, as the
    // loop's task writes it.
    [[nodiscard]] bool Ended() { return task_.WaitFor(30s); }
    [[nodiscard]] bool IsFinished() const { return task_.IsFinished(); }
    std::optional<base::Error> result;

   private:
    std::shared_ptr<connection> conn_;
    base::Task task_;
  };

  // Waits (real time as a watchdog only) for a raise of `signal`.
  static bool Raised(base::Signal& signal) {
    return signal.Wait(base::WithTimeout(base::Background(), 30s).first).has_value();
  }
};

// The idle timeout is the smaller of 30 s and 8 s, so the keep-alive is due after 4 s of silence.
// The timeout then counts from that PING, and the connection ends 4 + 8 = 12 s after the start.
TEST_F(ConnectionTimeoutsTest, SilentPeerGetsOneKeepAliveThenTheConnectionEnds) {
  Config config;
  config.MaxIdleTimeout = 30s;
  config.KeepAlivePeriod = 20s;
  testing::ReceiveFixture f(protocol::Perspective::kClient, config);
  wire::TransportParameters p = f.PeerParams();
  p.MaxIdleTimeout = 8s;
  // The peer takes no further connection IDs: nothing but the keep-alive goes out.
  p.ActiveConnectionIDLimit = 1;
  // Stored by hand because a client's handleTransportParameters does not apply them, and
  // applyTransportParameters reads from here.
  connectionPeer::PeerParams(*f.conn).store(std::make_shared<const wire::TransportParameters>(p));
  f.conn->applyTransportParameters();
  // No handshake takes place in this test, so both flags are set for the loop to treat the
  // connection as established. This has to happen before the loop starts on its own task.
  connectionPeer::HandshakeComplete(*f.conn) = true;
  connectionPeer::HandshakeConfirmed(*f.conn) = true;
  const base::Time start = f.clock.Now();
  Running run(f);

  ASSERT_TRUE(f.clock.AwaitTimers(1, 30s));
  f.clock.Advance(4s);
  // Waits for the packet to go out, so the timing fields read below have been updated by the loop.
  ASSERT_TRUE(Raised(f.send_queue->sent_signal));
  EXPECT_FALSE(run.IsFinished());
  EXPECT_TRUE(connectionPeer::Timing(*f.conn).keepAlivePingSent);
  EXPECT_EQ(connectionPeer::Timing(*f.conn).firstAckElicitingPacketAfterIdleSentTime, start + 4s);

  // Loss recovery may resend the PING, but no second keep-alive is queued; one idle time-out
  // after the PING the connection gives up. Time moves on once the run loop has armed its timer
  // again: the manual clock runs a deadline only when it is advanced past it.
  ASSERT_TRUE(f.clock.AwaitTimers(1, 30s));
  f.clock.Advance(8s);
  ASSERT_TRUE(run.Ended());
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->Message(), "timeout: no recent network activity");
}

// The limit on the whole handshake is 2 * 2 s = 4 s. The steps of 1.5 s, 1.5 s and 1 s add up to
// it while each silence stays below the 2 s idle timeout, so only the overall limit can end the
// connection.
TEST_F(ConnectionTimeoutsTest, HandshakeThatNeverCompletesEndsAtTwiceTheIdleTimeout) {
  Config config;
  config.HandshakeIdleTimeout = 2s;
  testing::ReceiveFixture f(protocol::Perspective::kServer, config);
  Running run(f);
  // A packet every 1.5 s keeps the handshake from idling out.
  for (int pn = 0; pn < 2; ++pn) {
    ASSERT_TRUE(f.clock.AwaitTimers(1, 30s));
    f.clock.Advance(1500ms);
    // Each packet has its own number, so the second is not dropped as a duplicate. The payload
    // byte 0x01 is a PING frame.
    f.conn->handlePacket(
        f.Datagram(f.LongHeader(protocol::PacketType::kInitial, pn, base::Bytes{0x01})));
    // Waits until the loop has taken in the packet; advancing earlier could let the idle timeout
    // run from the previous one.
    ASSERT_TRUE(Raised(f.trace.received_signal));
    EXPECT_FALSE(run.IsFinished());
  }
  // As above: the run loop arms its timer again before time moves on.
  ASSERT_TRUE(f.clock.AwaitTimers(1, 30s));
  f.clock.Advance(1s);  // 4 s since construction
  ASSERT_TRUE(run.Ended());
  ASSERT_TRUE(run.result.has_value());
  // The text tells this timeout apart from the idle one, which would also have ended the loop.
  EXPECT_EQ(run.result->Message(), "timeout: handshake did not complete in time");
}

}  // namespace
}  // namespace quic
