/*
 * Tests frame handling by feeding hand-built payloads straight to a connection's handleFrames,
 * without packet protection. Each test builds a ReceiveFixture as client or server, encodes its
 * frames with Written, and checks the returned flags or error and then the state left behind,
 * which it reads through connectionPeer. Handshake tests script the events of the fixture's crypto
 * driver before the data arrives. Tests that acknowledge a packet must first record it with
 * SentPing.
 */
#include <gtest/gtest.h>

#include <map>

#include "quic/connection.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/testing/frame_bytes.h"
#include "quic/testing/connection_peer.h"
#include "quic/testing/receive_fixture.h"

namespace quic {
namespace {

using protocol::EncryptionLevel;
using wire::testing::Written;

// A PING frame is just its type byte.
const base::Bytes kPing = {0x01};

// The parameter type lets a call mix plain braces such as {0x1e} with encoded frames.
base::Bytes Concat(std::initializer_list<base::Bytes> parts) {
  return wire::testing::Concat(parts);
}

// Runs one payload as if it came from a packet of the given level, addressed to our own connection
// ID. The payload is taken by value because handleFrames needs a mutable span. The default empty
// log selects the path that stops at the first error.
base::Result<connection::handledFrames> Handle(
    testing::ReceiveFixture& f, base::Bytes payload, EncryptionLevel level = EncryptionLevel::k1RTT,
    std::function<void(std::span<const logging::Frame>)> log = nullptr) {
  return f.conn->handleFrames(payload, f.OwnConnID(), level, std::move(log), f.clock.Now());
}

// Registers a sent packet carrying a PING, so that the peer may acknowledge it.
void SentPing(testing::ReceiveFixture& f, protocol::PacketNumber pn, EncryptionLevel level) {
  std::vector<ackhandler::Frame> frames;
  frames.push_back(ackhandler::Frame{.frame = std::make_unique<wire::PingFrame>()});
  connectionPeer::SentPacketHandler(*f.conn)->SentPacket(
      f.clock.Now(), pn, protocol::kInvalidPacketNumber, {}, std::move(frames), level,
      protocol::ECN::kNon, 1200, false, false);
}

// Encodes an ACK with a single range of one packet, so AckOf(3) covers 3 to 3.
base::Bytes AckOf(protocol::PacketNumber pn) {
  wire::AckFrame ack;
  ack.AckRanges.push_back(wire::AckRange{.Smallest = pn, .Largest = pn});
  return Written(ack);
}

// For an error of another kind it returns a text saying so, which makes a failed comparison
// readable instead of dereferencing null.
std::string TransportMessage(const base::Error& err) {
  const auto* te = err.As<qerr::TransportError>();
  return te == nullptr ? "not a TransportError: " + err.Message() : te->ErrorMessage;
}

// Checks both flags for a frame outside each list, for probing frames and for padding. The ACK row
// shows that the flags are independent: it elicits no acknowledgement, yet it is non-probing.
TEST(ConnectionFramesTest, AckElicitingAndNonProbingFlags) {
  wire::PathChallengeFrame challenge;
  challenge.Data = {1, 2, 3, 4, 5, 6, 7, 8};
  wire::NewConnectionIDFrame ncid;
  ncid.SequenceNumber = 1;
  ncid.ConnectionID = protocol::ParseConnectionID(base::Bytes(8, 0x33));
  struct Case {
    const char* name;
    base::Bytes payload;
    bool ack_eliciting;
    bool non_probing;
  };
  // The zero bytes are PADDING. Behind the ACK they change nothing, and alone they leave both
  // flags false.
  const std::vector<Case> cases = {
      {"ACK and padding", Concat({AckOf(0), base::Bytes(10, 0)}), false, true},
      {"PATH_CHALLENGE", Written(challenge), true, false},
      {"NEW_CONNECTION_ID", Written(ncid), true, false},
      {"PING", kPing, true, true},
      {"padding only", base::Bytes(5, 0), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ReceiveFixture f(protocol::Perspective::kServer);
    // Every case has a new connection, so packet 0 is recorded again each time; only the ACK row
    // depends on it.
    SentPing(f, 0, EncryptionLevel::k1RTT);
    auto handled = Handle(f, c.payload);
    ASSERT_TRUE(handled.has_value()) << handled.error().Message();
    EXPECT_EQ(handled->ackEliciting, c.ack_eliciting);
    EXPECT_EQ(handled->nonProbing, c.non_probing);
  }
}

TEST(ConnectionFramesTest, PathChallengeIsAnsweredWithItsData) {
  testing::ReceiveFixture f(protocol::Perspective::kClient);
  wire::PathChallengeFrame challenge;
  challenge.Data = {8, 7, 6, 5, 4, 3, 2, 1};
  ASSERT_TRUE(Handle(f, Written(challenge)).has_value());
  // Queueing the response must also wake the run loop, or the answer would wait for some other
  // reason to send.
  EXPECT_TRUE(connectionPeer::Wake(*f.conn).TryTake());
  std::vector<ackhandler::Frame> frames;
  std::vector<ackhandler::StreamFrame> streams;
  (void)connectionPeer::Framer(*f.conn)->Append(frames, streams, 1000, f.clock.Now(),
                                                protocol::kVersion1);
  // Exactly one control frame is expected: the response, with nothing else queued beside it.
  ASSERT_EQ(frames.size(), 1u);
  const auto* response = dynamic_cast<const wire::PathResponseFrame*>(frames[0].frame.get());
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->Data, challenge.Data);
}

// Each row is one payload and the protocol violation it must cause. The two DATAGRAM rows sit on
// either side of the size limit, and the first of them must be accepted.
TEST(ConnectionFramesTest, FramesThatCloseTheConnection) {
  wire::NewTokenFrame token;
  token.Token = {1, 2, 3};
  wire::PathResponseFrame response;
  wire::DatagramFrame big;
  big.Data = base::Bytes(16382, 0x5a);  // no length field: 1 + 16382 = 16383 bytes
  wire::DatagramFrame too_big;
  too_big.DataLenPresent = true;
  too_big.Data = base::Bytes(16381, 0x5a);  // 1 + 2 + 16381 = 16384 bytes
  struct Case {
    const char* name;
    protocol::Perspective perspective;
    base::Bytes payload;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"HANDSHAKE_DONE at the server",
       protocol::Perspective::kServer,
       {0x1e},
       "received a HANDSHAKE_DONE frame"},
      {"NEW_TOKEN at the server", protocol::Perspective::kServer, Written(token),
       "received NEW_TOKEN frame from the client"},
      {"PATH_RESPONSE without a probe", protocol::Perspective::kClient, Written(response),
       "unexpected PATH_RESPONSE frame"},
      {"DATAGRAM of 16383 bytes", protocol::Perspective::kServer, Written(big), ""},
      {"DATAGRAM of 16384 bytes", protocol::Perspective::kServer, Written(too_big),
       "DATAGRAM frame too large"},
  };
  Config config;
  // Needed for the size rows: without datagram support the parser would refuse the frame with a
  // different error code before the size check.
  config.EnableDatagrams = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ReceiveFixture f(c.perspective, config);
    auto handled = Handle(f, c.payload);
    // An empty message marks an accepted payload, so there is no error to inspect.
    if (c.message.empty()) {
      EXPECT_TRUE(handled.has_value()) << handled.error().Message();
      continue;
    }
    ASSERT_FALSE(handled.has_value());
    const auto* te = handled.error().As<qerr::TransportError>();
    ASSERT_NE(te, nullptr) << handled.error().Message();
    EXPECT_EQ(te->ErrorCode, qerr::TransportErrorCode::kProtocolViolation);
    EXPECT_EQ(te->ErrorMessage, c.message);
  }
}

// The same frame fails without datagram support and is delivered with it.
TEST(ConnectionFramesTest, DatagramFramesNeedDatagramSupport) {
  wire::DatagramFrame d;
  d.DataLenPresent = true;
  d.Data = {1, 2, 3};
  {
    testing::ReceiveFixture f(protocol::Perspective::kServer);
    auto handled = Handle(f, Written(d));
    ASSERT_FALSE(handled.has_value());
    const auto* te = handled.error().As<qerr::TransportError>();
    ASSERT_NE(te, nullptr);
    // An encoding error, not the protocol violation of handleDatagramFrame: the frame is refused
    // while parsing.
    EXPECT_EQ(te->ErrorCode, qerr::TransportErrorCode::kFrameEncodingError);
  }
  Config config;
  config.EnableDatagrams = true;
  testing::ReceiveFixture f(protocol::Perspective::kServer, config);
  ASSERT_TRUE(Handle(f, Written(d)).has_value());
  // This wait has no deadline, but it returns at once because the datagram was queued by the call
  // before.
  auto received = f.conn->ReceiveDatagram(base::Background());
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received, d.Data);
}

// Covers both kinds of CONNECTION_CLOSE. One connection can serve for both, because handleFrames
// only returns the error and leaves closing to its caller.
TEST(ConnectionFramesTest, PeerCloseIsARemoteError) {
  wire::ConnectionCloseFrame app;
  app.IsApplicationError = true;
  app.ErrorCode = 0x42;
  app.ReasonPhrase = "bye";
  testing::ReceiveFixture f(protocol::Perspective::kClient);
  auto handled = Handle(f, Written(app));
  ASSERT_FALSE(handled.has_value());
  const auto* ae = handled.error().As<qerr::ApplicationError>();
  ASSERT_NE(ae, nullptr);
  EXPECT_TRUE(ae->Remote);
  EXPECT_EQ(ae->ErrorCode, 0x42u);
  EXPECT_EQ(ae->ErrorMessage, "bye");

  wire::ConnectionCloseFrame transport;
  // 0xa is the wire value of PROTOCOL_VIOLATION, which the check below expects as the enum value.
  transport.ErrorCode = 0xa;
  transport.FrameType = 0x8;
  transport.ReasonPhrase = "no";
  auto closed = Handle(f, Written(transport));
  ASSERT_FALSE(closed.has_value());
  const auto* te = closed.error().As<qerr::TransportError>();
  ASSERT_NE(te, nullptr);
  EXPECT_TRUE(te->Remote);
  EXPECT_EQ(te->ErrorCode, qerr::TransportErrorCode::kProtocolViolation);
  // The frame type is carried only by the transport form; the application form has no such field.
  EXPECT_EQ(te->FrameType, 0x8u);
  EXPECT_EQ(te->ErrorMessage, "no");
}

// After a failing frame the rest is logged but not handled; without a logger the failure ends
// the packet at once.
TEST(ConnectionFramesTest, NothingIsHandledAfterAFailure) {
  wire::PathChallengeFrame challenge;
  // HANDSHAKE_DONE fails at a server, so the PATH_CHALLENGE and the PING are the frames behind the
  // failure.
  const base::Bytes payload = Concat({{0x1e}, Written(challenge), kPing});
  for (bool with_log : {false, true}) {
    SCOPED_TRACE(with_log ? "with a frame logger" : "without one");
    testing::ReceiveFixture f(protocol::Perspective::kServer);
    size_t logged = 0;
    // Left empty in the first round, which handleFrames takes as no logger.
    std::function<void(std::span<const logging::Frame>)> log;
    if (with_log) log = [&](std::span<const logging::Frame> frames) { logged = frames.size(); };
    auto handled = Handle(f, payload, EncryptionLevel::k1RTT, log);
    ASSERT_FALSE(handled.has_value());
    EXPECT_EQ(TransportMessage(handled.error()), "received a HANDSHAKE_DONE frame");
    // With a logger the count covers the failing frame and the two behind it, 1 + 2 = 3. Without
    // one the callback does not exist, and the count stays 0.
    EXPECT_EQ(logged, with_log ? 3u : 0u);
    EXPECT_FALSE(connectionPeer::Framer(*f.conn)->HasData());  // the PATH_CHALLENGE went unanswered
  }
}

// An in-memory store that keeps one token per key: a later Put replaces the earlier token, and Pop
// removes what it returns. The map is public so that the test can look at it directly.
class MapTokenStore final : public TokenStore {
 public:
  std::optional<ClientToken> Pop(const std::string& key) override {
    auto it = tokens.find(key);
    if (it == tokens.end()) return std::nullopt;
    ClientToken t = it->second;
    tokens.erase(it);
    return t;
  }
  void Put(const std::string& key, ClientToken token) override { tokens[key] = token; }
  std::map<std::string, ClientToken> tokens;
};

TEST(ConnectionFramesTest, ClientKeepsNewTokensWhenItHasAStore) {
  wire::NewTokenFrame token;
  token.Token = {9, 9, 9};
  {
    // Without a store the frame is still accepted and its token dropped.
    testing::ReceiveFixture f(protocol::Perspective::kClient);
    EXPECT_TRUE(Handle(f, Written(token)).has_value());
  }
  auto store = std::make_shared<MapTokenStore>();
  Config config;
  config.TokenStore = store;
  testing::ReceiveFixture f(protocol::Perspective::kClient, config);
  ASSERT_TRUE(Handle(f, Written(token)).has_value());
  ASSERT_EQ(store->tokens.size(), 1u);
  // The token must be filed under the connection's own key, so that a later lookup with that key
  // finds it.
  EXPECT_EQ(store->tokens.begin()->first, connectionPeer::TokenStoreKey(*f.conn));
  EXPECT_EQ(store->tokens.begin()->second.data, token.Token);
}

// Sends the second piece of the data before the first and checks that the driver gets the bytes in
// order, and that the events it answers with reach the right crypto streams.
TEST(ConnectionFramesTest, CryptoDataDrivesTheHandshakeDriver) {
  testing::ReceiveFixture f(protocol::Perspective::kClient);
  wire::CryptoFrame later;
  // The data starts at offset 3, behind the three bytes of the other frame, so it can't be handed
  // on alone.
  later.Offset = 3;
  later.Data = {4, 5};
  wire::CryptoFrame first;
  first.Data = {1, 2, 3};
  // Scripted in advance: the driver gives out these events once it is handed a message.
  f.crypto->OnNextMessage(
      {handshake::Event{.Kind = handshake::EventKind::EventWriteInitialData, .Data = {7, 7}},
       handshake::Event{.Kind = handshake::EventKind::EventWriteHandshakeData, .Data = {8}}});
  ASSERT_TRUE(
      Handle(f, Concat({Written(later), Written(first)}), EncryptionLevel::kInitial).has_value());
  // In order, at the packet's level, once the data became contiguous (small pieces may come
  // joined).
  ASSERT_FALSE(f.crypto->messages.empty());
  // Joined before comparing, since the number of messages is not fixed.
  base::Bytes handed;
  for (const auto& [data, level] : f.crypto->messages) {
    handed.insert(handed.end(), data.begin(), data.end());
    EXPECT_EQ(level, EncryptionLevel::kInitial);
  }
  EXPECT_EQ(handed, (base::Bytes{1, 2, 3, 4, 5}));
  // One stream per write event; each holds data only if its event was routed to it.
  EXPECT_TRUE(connectionPeer::InitialStream(*f.conn).HasData());
  EXPECT_TRUE(connectionPeer::HandshakeStream(*f.conn).HasData());
}

// Calls handleHandshakeEvents directly, as restored parameters need no CRYPTO data from the peer.
TEST(ConnectionFramesTest, RestoredParametersMakeTheConnectionReadyEarly) {
  testing::ReceiveFixture f(protocol::Perspective::kClient);
  wire::TransportParameters restored = f.PeerParams();
  // A nonzero limit is what lets the state checked at the end report datagram support.
  restored.MaxDatagramFrameSize = 1200;
  f.crypto->QueueTransportParameters(handshake::EventKind::EventRestoredTransportParameters,
                                     restored);
  ASSERT_TRUE(f.conn->handleHandshakeEvents(f.clock.Now()).has_value());
  EXPECT_TRUE(f.conn->earlyConnReady().IsFired());
  ASSERT_NE(connectionPeer::PeerParams(*f.conn).load(), nullptr);
  EXPECT_TRUE(f.conn->ConnectionState().SupportsDatagrams);
}

// The ACK behind the CRYPTO frame that completes the handshake is handled before the
// completion step.
TEST(ConnectionFramesTest, HandshakeCompletesAfterTheWholePacket) {
  testing::ReceiveFixture f(protocol::Perspective::kClient);
  SentPing(f, 0, EncryptionLevel::kHandshake);
  // Optional, so that an ACK which was never handled can be told from one handled before
  // completion.
  std::optional<bool> complete_at_ack;
  // Runs while the ACK is being handled and records whether completion has already been signalled.
  f.trace.Tracer()->AcknowledgedPacket = [&](EncryptionLevel, protocol::PacketNumber) {
    complete_at_ack = f.conn->HandshakeComplete().IsFired();
  };
  // The peer's parameters as the server's first packet left them.
  connectionPeer::HandshakeDestConnID(*f.conn) = testing::kServerConnID;
  // The scripted event keeps a pointer to this, so it must outlive the Handle call.
  const wire::TransportParameters params = f.PeerParams();
  f.crypto->OnNextMessage(
      {handshake::Event{.Kind = handshake::EventKind::EventReceivedTransportParameters,
                        .TransportParameters = &params},
       handshake::Event{.Kind = handshake::EventKind::EventHandshakeComplete}});
  wire::CryptoFrame crypto;
  crypto.Data = {1};
  // Both frames are in one payload, with the ACK last. Completing as soon as the CRYPTO frame was
  // handled would make the recorded value true.
  auto handled = Handle(f, Concat({Written(crypto), AckOf(0)}), EncryptionLevel::kHandshake);
  ASSERT_TRUE(handled.has_value()) << handled.error().Message();
  ASSERT_TRUE(complete_at_ack.has_value());
  EXPECT_FALSE(*complete_at_ack);
  EXPECT_TRUE(f.conn->HandshakeComplete().IsFired());
  EXPECT_TRUE(connectionPeer::HandshakeComplete(*f.conn));
}

// Covers the path without HANDSHAKE_DONE: the acknowledgement alone confirms the handshake, and
// its largest packet number, 3, is passed to the crypto driver.
TEST(ConnectionFramesTest, AckOfA1RTTPacketConfirmsTheClientsHandshake) {
  testing::ReceiveFixture f(protocol::Perspective::kClient);
  // Set directly, so that the test starts after the handshake without running one.
  connectionPeer::HandshakeComplete(*f.conn) = true;
  SentPing(f, 3, EncryptionLevel::k1RTT);
  ASSERT_TRUE(Handle(f, AckOf(3)).has_value());
  EXPECT_TRUE(connectionPeer::HandshakeConfirmed(*f.conn));
  EXPECT_EQ(f.crypto->largest_1rtt_acked, (std::vector<protocol::PacketNumber>{3}));
}

// Covers the client's half; the server's refusal is a row of FramesThatCloseTheConnection.
TEST(ConnectionFramesTest, ServerRejectsHandshakeDoneButClientConfirms) {
  testing::ReceiveFixture f(protocol::Perspective::kClient);
  connectionPeer::HandshakeComplete(*f.conn) = true;
  ASSERT_TRUE(Handle(f, {0x1e}).has_value());
  EXPECT_TRUE(connectionPeer::HandshakeConfirmed(*f.conn));
  EXPECT_TRUE(Handle(f, {0x1e}).has_value());  // a repeat changes nothing
}

}  // namespace
}  // namespace quic
