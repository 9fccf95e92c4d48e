/*
 * Tests how the server decides on incoming packets: drop, queue, answer or create a connection.
 * Most tests send datagrams from client_ to a listening transport and watch three places: the
 * drops in log_, the fake connections in fakes_, and the replies client_ receives. Others call the
 * server directly through serverTestPeer, which makes the outcome readable without waiting. Since
 * packets are handled on other tasks, tests that use the network wait for an effect before they
 * check counts.
 */
#include "quic/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>

#include "base/clock.h"
#include "quic/internal/handshake/retry.h"
#include "quic/internal/wire/version_negotiation.h"
#include "quic/testing/transport_fixture.h"

namespace quic {
namespace {

using logging::PacketDropReason;
using logging::PacketType;
using testing::ClientInitial;
using testing::ID;

const protocol::ConnectionID kDest = ID({1, 2, 3, 4, 5, 6, 7, 8});
const protocol::ConnectionID kSrc = ID({9, 9, 9, 9});

// Adds nothing to the fixture; it groups the tests and is the base of the more special fixtures
// below.
class ServerTest : public testing::TransportFixture {};

TEST_F(ServerTest, InitialsBelow1200BytesAreDroppedAndAtLeast1200AreAccepted) {
  auto listener = MustListen();
  // One byte under the limit. Waiting for the drop before sending the next packet makes sure that
  // the later connection can only come from the 1200-byte Initial.
  client_.Send(ClientInitial(kDest, kSrc, {}, 1199), Addr());
  ASSERT_TRUE(log_.WaitForDrops(PacketDropReason::kUnexpectedPacket, 1));
  EXPECT_EQ(log_.Drops().front().type, PacketType::kInitial);
  EXPECT_EQ(log_.Drops().front().size, 1199);

  client_.Send(ClientInitial(kDest, kSrc, {}, 1200), Addr());
  ASSERT_TRUE(fakes_.WaitForServer(1));
  auto conn = fakes_.Server().front();
  ASSERT_TRUE(conn->WaitForPackets(1));
  EXPECT_EQ(conn->Packets().front().data.size(), 1200u);
  const serverConnArgs args = fakes_.ServerArgs().front();
  // Without a Retry the original and the current destination ID are the same. The client's source
  // ID becomes the ID the server sends to, hence destConnID is kSrc.
  EXPECT_EQ(args.origDestConnID, kDest);
  EXPECT_EQ(args.clientDestConnID, kDest);
  EXPECT_EQ(args.destConnID, kSrc);
  EXPECT_EQ(args.srcConnID.Len(), 4);  // ConnectionIDLength 0 means 4
  EXPECT_FALSE(args.clientAddressValidated);
  EXPECT_FALSE(args.retrySrcConnID);
  EXPECT_NE(args.ctx.Value(ConnectionTracingKey), nullptr);
  // The repeated Initial goes to the connection, not to a second one.
  client_.Send(ClientInitial(kDest, kSrc, {}, 1200), Addr());
  ASSERT_TRUE(conn->WaitForPackets(2));
  EXPECT_EQ(fakes_.Server().size(), 1u);
}

// Calls the Initial handler directly to see the error it returns, not just the drop. Seven bytes
// is the longest ID that is still too short.
TEST_F(ServerTest, InitialWithoutTokenNeedsAnEightByteDestinationID) {
  auto listener = MustListen();
  const protocol::ConnectionID short_id = ID({1, 2, 3, 4, 5, 6, 7});
  base::Bytes packet = ClientInitial(short_id, kSrc, {}, 1200);
  auto parsed = wire::ParsePacket(packet);
  ASSERT_TRUE(parsed);
  receivedPacket p;
  p.data = packet;
  p.remote_addr = client_.Addr();
  auto handled = serverTestPeer::HandleInitial(Server(), std::move(p), parsed->Hdr);
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error().Message(), "too short connection ID");
  // Read without a wait, because HandleInitial ran on this thread.
  ASSERT_EQ(log_.CountDrops(PacketDropReason::kUnexpectedPacket), 1u);
  EXPECT_TRUE(fakes_.Server().empty());

  // With a token (even one that does not open) the short ID is accepted.
  client_.Send(ClientInitial(short_id, kSrc, base::Bytes{1, 2, 3}, 1200), Addr());
  ASSERT_TRUE(fakes_.WaitForServer(1));
  EXPECT_EQ(fakes_.ServerArgs().front().origDestConnID, short_id);
}

// One datagram: its total size, the length of its source ID, and whether a Version Negotiation
// packet must come back.
struct VersionNegotiationCase {
  const char* name;
  size_t size;
  size_t src_len;
  bool answered;
};

class VersionNegotiationTest : public ServerTest,
                               public ::testing::WithParamInterface<VersionNegotiationCase> {};

// Each case sends the packet under test and then a marker packet that is always answered. The
// first reply tells which of the two the server answered, so a missing answer is proved without a
// timeout.
TEST_P(VersionNegotiationTest, UnknownVersionsGetTheServersVersionsWithTheIDsSwapped) {
  const VersionNegotiationCase& c = GetParam();
  auto listener = MustListen();
  const base::Bytes dest{1, 2, 3, 4, 5, 6, 7, 8};
  // A length of 25 exceeds the 20 bytes that QUIC version 1 allows for an ID. An unknown version
  // may use longer ones, so the server has to echo it whole.
  const base::Bytes src(c.src_len, 0x5c);
  client_.Send(testing::UnknownVersionPacket(0x1a2a3a4a, dest, src, c.size), Addr());
  // The answer task works through its queue in order: the next answer is for this marker.
  const base::Bytes marker{0xee, 0xee};
  client_.Send(testing::UnknownVersionPacket(0x1a2a3a4a, dest, marker, 1200), Addr());

  auto answer = client_.Receive();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(wire::IsVersionNegotiationPacket(*answer));
  auto vn = wire::ParseVersionNegotiationPacket(*answer);
  ASSERT_TRUE(vn);
  // Holds in both branches, because the packet under test and the marker share the same
  // destination ID.
  EXPECT_EQ(vn->Src.Bytes(), dest);
  // With 1199 bytes the first packet gets nothing, so the first reply carries the marker's
  // two-byte ID.
  if (!c.answered) {
    EXPECT_EQ(vn->Dest.Bytes(), marker);
    return;
  }
  EXPECT_EQ(vn->Dest.Bytes(), src);
  EXPECT_NE(std::find(vn->Versions.begin(), vn->Versions.end(), protocol::kVersion1),
            vn->Versions.end());
  EXPECT_NE(std::find(vn->Versions.begin(), vn->Versions.end(), protocol::kVersion2),
            vn->Versions.end());
}

// The pair at 1200 and 1199 bytes differs only in size and so pins the limit. The name of each
// case becomes the suffix of its test name.
INSTANTIATE_TEST_SUITE_P(Sizes, VersionNegotiationTest,
                         ::testing::Values(VersionNegotiationCase{"at1200", 1200, 4, true},
                                           VersionNegotiationCase{"sourceIDOf25Bytes", 1200, 25,
                                                                  true},
                                           VersionNegotiationCase{"at1199", 1199, 4, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTest, DisabledVersionNegotiationAnswersNothing) {
  // Set before listening, because createServer passes the flag to the server when it builds it.
  transport_->DisableVersionNegotiationPackets = true;
  auto listener = MustListen();
  client_.Send(
      testing::UnknownVersionPacket(0x1a2a3a4a, base::Bytes(8, 1), base::Bytes(4, 2), 1300),
      Addr());
  // Decisions are made in order: once the later packet is traced, the first one was decided.
  client_.Send(ClientInitial(kDest, kSrc, {}, 1199), Addr());
  ASSERT_TRUE(log_.WaitForDrops(PacketDropReason::kUnexpectedPacket, 1));
  // Replies are sent by a separate task after the decision, so an unwanted one gets 200 ms to show
  // up.
  EXPECT_FALSE(client_.Receive(base::milliseconds(200)));
  EXPECT_EQ(log_.VersionNegotiations(), 0);
}

// Demands address validation from every client, so that an Initial without a token is answered
// with a Retry.
class ServerRetryTest : public ServerTest {
 protected:
  void SetUp() override {
    // Has to precede MustListen: the callback is handed to the server when it is created.
    transport_->VerifySourceAddress = [](const base::Endpoint&) { return true; };
    listener_ = MustListen();
  }

  // Sends the first Initial and returns the Retry's source ID and token.
  std::pair<protocol::ConnectionID, base::Bytes> GetRetry() {
    // Uses EXPECT and an early return, because the ASSERT macros work only in functions returning
    // void. Without a reply the pair is empty, which callers can tell by the empty token.
    client_.Send(ClientInitial(kDest, kSrc, {}, 1200), Addr());
    auto retry = client_.Receive();
    EXPECT_TRUE(retry);
    if (!retry) return {};
    auto parsed = wire::ParsePacket(*retry);
    EXPECT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->Hdr.Type, protocol::PacketType::kRetry);
    EXPECT_EQ(parsed->Hdr.DestConnectionID, kSrc);
    EXPECT_EQ(parsed->Hdr.SrcConnectionID.Len(), 4);
    const base::Bytes token = parsed->Hdr.Token;  // without the tag
    // The last 16 bytes are the integrity tag. It is computed over the rest of the packet together
    // with the destination ID of the first Initial, which the Retry itself does not carry; that is
    // why kDest goes in here.
    const base::ByteSpan without_tag = base::ByteSpan(*retry).first(retry->size() - 16);
    const auto tag = handshake::GetRetryIntegrityTag(without_tag, kDest, protocol::kVersion1);
    EXPECT_TRUE(std::equal(tag.begin(), tag.end(), retry->end() - 16));
    return {parsed->Hdr.SrcConnectionID, token};
  }

  std::shared_ptr<Listener> listener_;
};

TEST_F(ServerRetryTest, RetryTokenFromTheSameAddressCreatesTheConnection) {
  auto [retry_src, token] = GetRetry();
  ASSERT_FALSE(token.empty());
  // The first Initial must leave no connection behind; only the one with the token creates it.
  EXPECT_TRUE(fakes_.Server().empty());

  client_.Send(ClientInitial(retry_src, kSrc, token, 1200), Addr());
  ASSERT_TRUE(fakes_.WaitForServer(1));
  const serverConnArgs args = fakes_.ServerArgs().front();
  // The second Initial is addressed to retry_src and no longer names kDest, so the server has to
  // get the original ID back from the token.
  EXPECT_EQ(args.origDestConnID, kDest);
  EXPECT_EQ(args.retrySrcConnID, retry_src);
  EXPECT_EQ(args.clientDestConnID, retry_src);
  EXPECT_TRUE(args.clientAddressValidated);
}

// The server must open the packet before it answers a bad token. Only a client that holds the
// right Initial keys gets the error; a damaged packet is dropped.
TEST_F(ServerRetryTest, RetryTokenFromAnotherAddressGetsInvalidTokenUnlessAltered) {
  auto [retry_src, token] = GetRetry();
  testing::PlainPeer other("127.0.0.2");
  // Altered in transit: no answer, the tracer says why.
  base::Bytes altered = ClientInitial(retry_src, kSrc, token, 1200);
  // Flipping one bit in the last byte breaks the authentication tag and leaves the header and
  // token intact.
  altered.back() ^= 0x01;
  other.Send(altered, Addr());
  ASSERT_TRUE(log_.WaitForDrops(PacketDropReason::kPayloadDecryptError, 1));

  other.Send(ClientInitial(retry_src, kSrc, token, 1200), Addr());
  auto answer = other.Receive();
  ASSERT_TRUE(answer);
  // The Initial keys follow from the destination ID the client used last, which is retry_src and
  // not kDest.
  auto opened = testing::OpenServerInitial(*answer, retry_src);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->hdr.DestConnectionID, kSrc);
  EXPECT_EQ(opened->hdr.SrcConnectionID, retry_src);
  auto code = testing::ConnectionCloseCode(opened->payload);
  ASSERT_TRUE(code);
  // 0xb is INVALID_TOKEN in QUIC version 1.
  EXPECT_EQ(*code, 0xbu);
  EXPECT_TRUE(fakes_.Server().empty());
}

// Checks both age limits to the nanosecond. A Retry token lasts 6 s here, twice the 3 s
// HandshakeIdleTimeout; a plain token lasts for MaxTokenAge, one hour. The limit itself still
// counts as valid.
TEST_F(ServerTest, TokenAgesUpToTheirLimitAreValid) {
  transport_->MaxTokenAge = base::hours(1);
  auto listener = MustListen(Config{.HandshakeIdleTimeout = base::seconds(3)});
  baseServer& server = Server();
  const base::Endpoint addr = client_.Addr();
  static base::ManualClock clock;  // static: the server lives in the fixture, past this test
  serverTestPeer::SetClock(server, clock);
  const base::WallTime now = clock.WallNow();
  const handshake::TokenGenerator& tokens = serverTestPeer::Tokens(server);
  // Making and decoding real tokens yields filled-in Token values, whose SentTime the cases can
  // then change.
  auto retry = tokens.DecodeToken(tokens.NewRetryToken(addr, kDest, kSrc));
  auto plain = tokens.DecodeToken(tokens.NewToken(addr));
  // Decoding gives a result that may itself hold no token, so both levels are checked before the
  // double dereference below.
  ASSERT_TRUE(retry && *retry && plain && *plain);

  struct Case {
    handshake::Token token;
    base::Duration age;
    bool valid;
  };
  const Case cases[] = {
      {**retry, base::seconds(6), true},
      {**retry, base::seconds(6) + base::nanoseconds(1), false},
      {**plain, base::hours(1), true},
      {**plain, base::hours(1) + base::nanoseconds(1), false},
  };
  for (const Case& c : cases) {
    handshake::Token token = c.token;
    // The token is moved back in time while the clock stands still, so now - SentTime is exactly
    // the age of the case.
    token.SentTime = now - c.age;
    EXPECT_EQ(serverTestPeer::ValidateToken(server, token, addr), c.valid)
        << token.IsRetryToken << " " << c.age.count();
  }
  // The same token passes from its own address and fails from another, so here the address decides
  // and not the age.
  handshake::Token fresh = **plain;
  fresh.SentTime = now;
  EXPECT_TRUE(serverTestPeer::ValidateToken(server, fresh, addr));
  EXPECT_FALSE(
      serverTestPeer::ValidateToken(server, fresh, *base::Endpoint::FromIP("127.0.0.2", 1)));
}

// An expired plain token is no error of the client, which may have kept it from an earlier
// connection. The server treats it like a missing token and validates the address again.
TEST_F(ServerTest, OldNewTokenLeadsToRetryNotToAnError) {
  transport_->VerifySourceAddress = [](const base::Endpoint&) { return true; };
  auto listener = MustListen();
  static base::ManualClock clock;  // static: the server lives in the fixture, past this test
  serverTestPeer::SetClock(Server(), clock);
  const base::Bytes token = serverTestPeer::Tokens(Server()).NewToken(client_.Addr());
  // MaxTokenAge is left unset, so the 24-hour default applies and 25 hours is past it. The token
  // has to be made before the clock moves.
  clock.SetWall(clock.WallNow() + base::hours(25));
  client_.Send(ClientInitial(kDest, kSrc, token, 1200), Addr());
  auto answer = client_.Receive();
  ASSERT_TRUE(answer);
  auto parsed = wire::ParsePacket(*answer);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Hdr.Type, protocol::PacketType::kRetry);
}

// The callback fails before any connection exists, so the server itself sends the
// CONNECTION_CLOSE.
TEST_F(ServerTest, GetConfigForClientErrorIsAnsweredWithConnectionRefused) {
  Config conf;
  conf.GetConfigForClient = [](const ClientHelloInfo&) -> base::Result<Config> {
    return std::unexpected(base::Error("no"));
  };
  auto listener = MustListen(conf);
  client_.Send(ClientInitial(kDest, kSrc, {}, 1200), Addr());
  auto answer = client_.Receive();
  ASSERT_TRUE(answer);
  // Header protection hides the packet-number length: read it unprotected.
  auto opened = testing::OpenServerInitial(*answer, kDest);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->hdr.Type, protocol::PacketType::kInitial);
  EXPECT_EQ(opened->hdr.DestConnectionID, kSrc);
  // No connection has picked an ID of its own, so the reply comes from the ID that the client
  // chose. The same ID yields the keys used to open it.
  EXPECT_EQ(opened->hdr.SrcConnectionID, kDest);
  EXPECT_EQ(opened->hdr.PacketNumber, 0);
  EXPECT_EQ(opened->pn_len, 4u);
  auto code = testing::ConnectionCloseCode(opened->payload);
  ASSERT_TRUE(code);
  // 0x2 is CONNECTION_REFUSED in QUIC version 1.
  EXPECT_EQ(*code, 0x2u);
  EXPECT_TRUE(fakes_.Server().empty());
}

// Fills the accept queue past its limit, then checks that closing keeps the queued connections and
// frees the transport for a new listener.
TEST_F(ServerTest, AcceptQueueHoldsThirtyTwoAndRefusesTheNext) {
  auto listener = MustListen();
  constexpr int kConns = 33;
  // Each fake finishes its handshake at once and so goes to the accept queue. Nobody calls Accept
  // until later, so the queue only grows.
  fakes_.OnServer = [](testing::FakeQuicConn& conn, const serverConnArgs&) {
    conn.CompleteHandshake();
  };
  for (uint8_t i = 0; i < kConns; ++i) {
    // The first byte makes each destination ID distinct; a repeated ID would go to the existing
    // connection. Waiting in every round creates the connections one after another.
    client_.Send(ClientInitial(ID({i, 1, 1, 1, 1, 1, 1, 1}), kSrc, {}, 1200), Addr());
    ASSERT_TRUE(fakes_.WaitForServer(static_cast<size_t>(i) + 1));
  }
  // The one that found 32 waiting was refused.
  ASSERT_TRUE(fakes_.WaitForEnded(1));
  int refused = 0;
  for (auto& conn : fakes_.Server()) {
    if (conn->ClosedWith() == std::vector{qerr::TransportErrorCode::kConnectionRefused}) {
      ++refused;
    }
  }
  EXPECT_EQ(refused, 1);

  // A second server is refused until the first listener closes.
  auto second = transport_->Listen(&tls_, nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "listener already set");
  ASSERT_TRUE(listener->Close());
  // The 32 queued connections can still be accepted after Close. Only the 33rd call, on the empty
  // queue, reports the closed server.
  for (int i = 0; i < kConns - 1; ++i) {
    auto accepted = listener->Accept(base::Background());
    ASSERT_TRUE(accepted) << i << ": " << accepted.error();
  }
  auto after = listener->Accept(base::Background());
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrServerClosed()));
  EXPECT_EQ(after.error().Message(), "quic: server closed");
  // Closing the listener has cleared the transport's server, so "listener already set" no longer
  // applies.
  auto again = transport_->Listen(&tls_, nullptr);
  EXPECT_TRUE(again) << again.error();
}

// No OnServer hook is set, so the fake never completes its handshake. Unlike a queued connection
// it does not survive the close.
TEST_F(ServerTest, ClosingRefusesConnectionsInTheirHandshake) {
  auto listener = MustListen();
  client_.Send(ClientInitial(kDest, kSrc, {}, 1200), Addr());
  ASSERT_TRUE(fakes_.WaitForServer(1));
  ASSERT_TRUE(listener->Close());
  // Read without a wait: the refusal has to be done by the time Close returns.
  EXPECT_EQ(fakes_.Server().front()->ClosedWith(),
            std::vector{qerr::TransportErrorCode::kConnectionRefused});
  auto accepted = listener->Accept(base::Background());
  EXPECT_FALSE(accepted);
}

// Fed straight to the decision step with one receive time, so that no queue expires meanwhile.
class ZeroRTTTest : public ServerTest {
 protected:
  void SetUp() override {
    // ListenEarly, not Listen, because 0-RTT packets are queued only when early connections are
    // accepted.
    listener_ = transport_->ListenEarly(&tls_, nullptr);
    ASSERT_TRUE(listener_);
  }

  // Hands the packet to the server on the calling thread, so counts can be read right after it.
  // The receive time is the caller's, which lets tests choose the moment of expiry.
  void Feed(base::Bytes packet, base::Time rcv_time) {
    storage_.push_back(std::move(packet));
    receivedPacket p;
    p.data = storage_.back();
    p.rcv_time = rcv_time;
    p.remote_addr = client_.Addr();
    serverTestPeer::HandlePacket(Server(), std::move(p));
  }

  // Holds the bytes of every packet fed so far. Growing a deque at its end leaves existing
  // elements in place, so packets waiting in a queue keep their data.
  std::deque<base::Bytes> storage_;
  base::Result<std::shared_ptr<EarlyListener>> listener_ = nullptr;
};

TEST_F(ZeroRTTTest, QueuesAreBoundedAndFlushedAfterTheInitial) {
  const base::Time now = base::RealClock().Now();
  // Sizes run from 100 to 131 bytes and identify the packets. A queue holds 31, so the one with i
  // = 31 is dropped.
  for (size_t i = 0; i < 32; ++i) Feed(testing::ZeroRTTPacket(kDest, kSrc, 100 + i), now);
  ASSERT_EQ(log_.CountDrops(PacketDropReason::kDoSPrevention), 1u);
  EXPECT_EQ(log_.Drops().back().type, PacketType::k0RTT);
  EXPECT_EQ(log_.Drops().back().size, 131);  // the 32nd
  // The queue for kDest exists already, so these 32 IDs make 33. The limit is 32 queues, and the
  // last ID gets none.
  for (uint8_t i = 0; i < 32; ++i) {
    Feed(testing::ZeroRTTPacket(ID({i, 7, 7, 7, 7, 7, 7, 7}), kSrc, 100), now);
  }
  EXPECT_EQ(log_.CountDrops(PacketDropReason::kDoSPrevention), 2u);  // the 33rd ID
  EXPECT_EQ(serverTestPeer::ZeroRTTQueues(Server()), 32u);

  Feed(ClientInitial(kDest, kSrc, {}, 1200), now);
  ASSERT_EQ(fakes_.Server().size(), 1u);
  auto packets = fakes_.Server().front()->Packets();
  // The Initial comes first, followed by the 31 queued packets in their order of arrival:
  // packets[1] has 100 bytes and packets[31] has 130.
  ASSERT_EQ(packets.size(), 32u);
  EXPECT_EQ(packets[0].data.size(), 1200u);
  for (size_t i = 1; i < packets.size(); ++i) EXPECT_EQ(packets[i].data.size(), 99 + i);
  // Flushing removes the queue of kDest and leaves the other 31.
  EXPECT_EQ(serverTestPeer::ZeroRTTQueues(Server()), 31u);
}

// A queue lives 100 ms from its first packet. The packet added at 100 ms does not extend that, or
// the queue would still be there at 101 ms.
TEST_F(ZeroRTTTest, QueueExpiresWithTheFirstPacketAfterItsLife) {
  const base::Time start = base::RealClock().Now();
  const auto ms = [](int n) { return base::milliseconds(n); };
  Feed(testing::ZeroRTTPacket(kDest, kSrc, 100), start);
  Feed(testing::ZeroRTTPacket(ID({2, 2, 2, 2, 2, 2, 2, 2}), kSrc, 100), start + ms(100));
  // Exactly at its expiry the first queue is still there ...
  Feed(testing::ZeroRTTPacket(kDest, kSrc, 100), start + ms(100));
  EXPECT_EQ(serverTestPeer::ZeroRTTQueues(Server()), 2u);
  EXPECT_EQ(log_.CountDrops(PacketDropReason::kDoSPrevention), 0u);
  // ... and the first packet after it removes it with its two packets.
  Feed(testing::ZeroRTTPacket(ID({3, 3, 3, 3, 3, 3, 3, 3}), kSrc, 100), start + ms(101));
  // The first queue has gone and the third ID has got one, so the count is two again. The second
  // queue, begun at 100 ms, is still within its life.
  EXPECT_EQ(serverTestPeer::ZeroRTTQueues(Server()), 2u);
  EXPECT_EQ(log_.CountDrops(PacketDropReason::kDoSPrevention), 2u);
}

TEST_F(ServerTest, OtherLongHeadersAreDroppedWithTheirType) {
  auto listener = MustListen();
  wire::ExtendedHeader hdr;
  hdr.Type = protocol::PacketType::kHandshake;
  hdr.Version = protocol::kVersion1;
  hdr.DestConnectionID = kDest;
  hdr.SrcConnectionID = kSrc;
  hdr.PacketNumberLen = 2;
  // Covers the 2-byte packet number and the 98 bytes of payload appended below.
  hdr.Length = 100;
  base::Bytes packet;
  ASSERT_TRUE(hdr.Append(packet, protocol::kVersion1));
  packet.resize(packet.size() + 98);
  client_.Send(packet, Addr());
  // A 0-RTT packet without early connections.
  client_.Send(testing::ZeroRTTPacket(kDest, kSrc, 100), Addr());
  ASSERT_TRUE(log_.WaitForDrops(PacketDropReason::kUnexpectedPacket, 2));
  // The packets were sent in this order and are decided in order, so the drops can be checked by
  // index.
  auto drops = log_.Drops();
  EXPECT_EQ(drops[0].type, PacketType::kHandshake);
  EXPECT_EQ(drops[1].type, PacketType::k0RTT);
}

}  // namespace
}  // namespace quic
