/*
 * Checks what a transport does with incoming datagrams, with socket failures and with use after
 * closing. Fixture tests send from client_ and watch the drop log, the replies and fake
 * connections placed in the packet map through transportTestPeer, while a ScriptedConn lets a test
 * fail reads or hold writes. The transport starts on first use, so many tests begin with a
 * one-byte WriteTo, and settings such as the reset key go in before it. Before checking that
 * nothing happened, tests wait for a logged drop or a delivery as the sign that the datagram was
 * handled.
 */
#include "quic/transport.h"

#include <gtest/gtest.h>

#include <future>

#include "base/context.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "quic/internal/qerr/errors.h"
#include "quic/testing/scripted_conn.h"
#include "quic/testing/transport_fixture.h"

namespace quic {
namespace {

using logging::PacketDropReason;
using testing::ID;
using testing::ShortHeaderPacket;

constexpr StatelessResetKey kResetKey = {1, 2, 3};

class TransportTest : public testing::TransportFixture {};

// One datagram size, whether the transport has a reset key, and whether a reset must come back.
struct ResetCase {
  const char* name;
  size_t size;
  bool with_key;
  bool answered;
};

class StatelessResetSendTest : public TransportTest,
                               public ::testing::WithParamInterface<ResetCase> {};

TEST_P(StatelessResetSendTest, UnknownShortHeadersGetAResetOnlyWhenLongerThanOne) {
  const ResetCase& c = GetParam();
  if (c.with_key) transport_->StatelessResetKey = kResetKey;
  const protocol::ConnectionID id = ID({0xa, 0xb, 0xc, 0xd});
  ASSERT_TRUE(transport_->WriteTo(base::Bytes{0x01}, client_.Addr()));  // starts it
  // Takes the starting byte out of the client's queue; otherwise the Receive below would return it
  // in place of the reset.
  ASSERT_TRUE(client_.Receive());
  client_.Send(ShortHeaderPacket(id, c.size), Addr());
  if (!c.answered) {
    ASSERT_TRUE(log_.WaitForDrops(PacketDropReason::kUnknownConnectionID, 1));
    EXPECT_EQ(log_.Drops().front().size, static_cast<protocol::ByteCount>(c.size));
    // Silence can only be shown by waiting; the drop logged above means the datagram has been
    // handled by now.
    EXPECT_FALSE(client_.Receive(base::milliseconds(100)));
    return;
  }
  auto reset = client_.Receive();
  ASSERT_TRUE(reset);
  ASSERT_EQ(reset->size(), 42u);
  // The top two bits must be 01, as in an ordinary short header packet.
  EXPECT_EQ((*reset)[0] & 0xc0, 0x40);
  auto resetter = newStatelessResetter(kResetKey);
  ASSERT_TRUE(resetter);
  // The token depends only on key and connection ID, so a second resetter with the same key
  // computes the expected value. It fills the last 16 of the 42 bytes, offsets 26 to 41.
  const protocol::StatelessResetToken token = (*resetter)->GetStatelessResetToken(id);
  EXPECT_TRUE(std::equal(token.begin(), token.end(), reset->end() - 16));
}

// The reset has 42 bytes and must be shorter than the packet that caused it: 43 is the smallest
// size answered and 42 is dropped. The 1200-byte case shows that size alone is not enough without
// a key.
INSTANTIATE_TEST_SUITE_P(Sizes, StatelessResetSendTest,
                         ::testing::Values(ResetCase{"of43Bytes", 43, true, true},
                                           ResetCase{"of42Bytes", 42, true, false},
                                           ResetCase{"withoutKey", 1200, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransportTest, ResetTokenAtTheEndOfAShortHeaderDestroysItsConnection) {
  ASSERT_TRUE(transport_->WriteTo(base::Bytes{0x01}, client_.Addr()));
  auto conn = std::make_shared<testing::FakeQuicConn>(base::Background(), std::nullopt, nullptr);
  const protocol::StatelessResetToken token = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
                                               0x59, 0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f, 0x60};
  transportTestPeer::Map(*transport_).AddResetToken(token, conn);
  // 16 bytes are not looked at; the 17-byte one is a reset.
  base::Bytes short_one(token.begin(), token.end());
  // Forces the top bits to 01. Here 0x51 gives 0x40 | 0x11 = 0x51 again, so the datagram is still
  // exactly the registered token, and only its length keeps it from counting as a reset.
  short_one[0] = 0x40 | (short_one[0] & 0x3f);
  client_.Send(short_one, Addr());
  ASSERT_TRUE(log_.WaitForDrops(PacketDropReason::kUnknownConnectionID, 1));
  EXPECT_TRUE(conn->Destroyed().empty());
  // One short header byte and the 16 token bytes make 17, the shortest datagram that can be a
  // reset.
  base::Bytes reset{0x41};
  reset.insert(reset.end(), token.begin(), token.end());
  client_.Send(reset, Addr());
  auto run = std::async(std::launch::async, [&] { return conn->run(); });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The connection's run() returns the error it was destroyed with, which must be the reset and
  // not a general close.
  base::Error cause = run.get();
  EXPECT_TRUE(cause.IsA<qerr::StatelessResetError>());
  EXPECT_EQ(cause.Message(), "received a stateless reset");
}

TEST_F(TransportTest, ConnectionIDLookupComesBeforeTheResetCheck) {
  ASSERT_TRUE(transport_->WriteTo(base::Bytes{0x01}, client_.Addr()));
  auto owner = std::make_shared<testing::FakeQuicConn>(base::Background(), std::nullopt, nullptr);
  auto other = std::make_shared<testing::FakeQuicConn>(base::Background(), std::nullopt, nullptr);
  const protocol::ConnectionID id = ID({1, 2, 3, 4});
  ASSERT_TRUE(transportTestPeer::Map(*transport_).Add(id, owner));
  base::Bytes packet = ShortHeaderPacket(id, 60);
  protocol::StatelessResetToken token{};
  // The packet's own last 16 bytes, offsets 44 to 59, are registered as a reset token of the other
  // connection. The packet now matches both lookups, and only the order of the checks decides who
  // gets it.
  std::copy(packet.end() - 16, packet.end(), token.begin());
  transportTestPeer::Map(*transport_).AddResetToken(token, other);
  client_.Send(packet, Addr());
  ASSERT_TRUE(owner->WaitForPackets(1));
  EXPECT_EQ(owner->Packets().front().data, packet);
  EXPECT_TRUE(other->Destroyed().empty());
}

TEST_F(TransportTest, NonQUICPacketsAreKeptOnlyOnceSomeoneReads) {
  // The top two bits of 0x17 are both zero, which no QUIC packet header has here; that makes the
  // datagram non-QUIC.
  const base::Bytes payload(100, 0x17);
  const base::Bytes marker = ShortHeaderPacket(ID({9, 9, 9, 9}), 20);
  ASSERT_TRUE(transport_->WriteTo(base::Bytes{0x01}, client_.Addr()));
  client_.Send(base::Bytes{0x00, 0x01}, Addr());
  client_.Send(marker, Addr());  // traced: the datagram before it has been routed
  ASSERT_TRUE(log_.WaitForDrops(PacketDropReason::kUnknownConnectionID, 1));
  // The single drop is the marker's: the two-byte datagram was discarded without a trace entry.
  EXPECT_EQ(log_.Drops().size(), 1u);

  auto [done, cancel] = base::WithCancel(base::Background());
  // With the context already cancelled, the first read fails at once instead of waiting, yet it
  // still switches the keeping on.
  cancel();
  std::array<uint8_t, 10> small{};
  auto first = transport_->ReadNonQUICPacket(done, small);  // starts keeping them
  ASSERT_FALSE(first);
  client_.Send(payload, Addr());
  auto read = transport_->ReadNonQUICPacket(base::Background(), small);
  ASSERT_TRUE(read) << read.error();
  // Ten bytes of the 100 fit and the rest is cut off. Had the earlier two-byte datagram been kept,
  // this read would have returned 2.
  EXPECT_EQ(read->first, 10u);
  EXPECT_EQ(read->second.String(), client_.Addr().String());
  EXPECT_EQ(small[9], 0x17);

  // Nobody reads during this loop, so 32 datagrams fill the queue and the 33rd is the one dropped.
  for (int i = 0; i < 33; ++i) client_.Send(payload, Addr());
  ASSERT_TRUE(log_.WaitForDrops(PacketDropReason::kDoSPrevention, 1));
  EXPECT_EQ(log_.CountDrops(PacketDropReason::kDoSPrevention), 1u);

  ASSERT_TRUE(transport_->Close());
  // Queued datagrams may still come first; the end comes at the latest after them.
  auto after = transport_->ReadNonQUICPacket(base::Background(), small);
  // With the read above this allows 33 reads: up to 32 queued datagrams, then the error that marks
  // the end.
  for (int i = 0; i < 32 && after; ++i)
    after = transport_->ReadNonQUICPacket(base::Background(), small);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "closed");
}

TEST_F(TransportTest, UnknownLongHeaderWithoutServerIsDropped) {
  ASSERT_TRUE(transport_->WriteTo(base::Bytes{0x01}, client_.Addr()));
  client_.Send(testing::ClientInitial(ID({1, 2, 3, 4, 5, 6, 7, 8}), ID({1}), {}, 1200), Addr());
  // The header parses, but no connection owns the ID and no server is there to accept the packet.
  // The next datagram is refused earlier, which its different drop reason shows.
  ASSERT_TRUE(log_.WaitForDrops(PacketDropReason::kUnknownConnectionID, 1));
  // A destination ID above 20 bytes fails already in the routing.
  client_.Send(testing::UnknownVersionPacket(7, base::Bytes(21, 1), base::Bytes(1, 2), 1200),
               Addr());
  ASSERT_TRUE(log_.WaitForDrops(PacketDropReason::kHeaderParseError, 1));
}

TEST_F(TransportTest, ClosedTransportRefusesDialsAndListens) {
  ASSERT_TRUE(transport_->Close());  // never used before: starts and stops
  EXPECT_EQ(log_.Closes(), 1);
  auto dialed = transport_->Dial(base::Background(), client_.Addr(), &tls_, nullptr);
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().Message(), "quic: transport closed");
  EXPECT_TRUE(IsTransportClosed(dialed.error()));
  // The same error matches both the transport's own kind and the general closed-network error, so
  // callers can test for either.
  EXPECT_TRUE(dialed.error().Is(qerr::ErrNetClosed()));
  auto listened = transport_->Listen(&tls_, nullptr);
  ASSERT_FALSE(listened);
  EXPECT_TRUE(IsTransportClosed(listened.error()));
  EXPECT_TRUE(transport_->Close());  // a second Close is harmless
  // The socket stays open for its owner.
  EXPECT_TRUE(socket_->WriteTo(base::Bytes{1}, client_.Addr()));
}

TEST_F(TransportTest, ErrorTextsAndMatching) {
  const base::Error plain = newErrTransportClosed();
  const base::Error caused = newErrTransportClosed(base::Error("boom"));
  EXPECT_EQ(plain.Message(), "quic: transport closed");
  EXPECT_EQ(caused.Message(), "quic: transport closed: boom");
  EXPECT_TRUE(IsTransportClosed(caused));
  EXPECT_TRUE(caused.Is(qerr::ErrNetClosed()));
  EXPECT_TRUE(ErrServerClosed().Is(qerr::ErrNetClosed()));
  // Both errors count as a closed network, but a closed server must not be mistaken for a closed
  // transport.
  EXPECT_FALSE(IsTransportClosed(ErrServerClosed()));
  const ConnectionTracingID a = nextConnTracingID();
  EXPECT_EQ(nextConnTracingID(), a + 1);
}

TEST(TransportReadTest, FatalReadErrorClosesEverythingWithItsText) {
  testing::FakeConnFactory fakes;
  auto conn = std::make_shared<testing::ScriptedConn>();
  Transport transport;
  transport.Conn = conn;
  auto victim = std::make_shared<testing::FakeQuicConn>(base::Background(), std::nullopt, nullptr);
  ASSERT_TRUE(transport.WriteTo(base::Bytes{1}, {}));
  // The victim has to be in the map before the failures are queued; otherwise the fatal one could
  // close the transport with no connection to destroy.
  ASSERT_TRUE(transportTestPeer::Map(transport).Add(ID({1, 2, 3, 4}), victim));
  // Resets and temporary errors are read past.
  conn->Fail(SyscallError("recvmsg", ECONNREFUSED));
  conn->Fail(SyscallError("recvmsg", EINTR));
  conn->Fail(base::Error("socket exploded"));
  std::array<uint8_t, 4> buf{};
  // This read blocks until the transport has closed, so it doubles as the wait for the reader to
  // work through all three errors.
  auto read = transport.ReadNonQUICPacket(base::Background(), buf);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "closed");
  ASSERT_EQ(victim->Destroyed().size(), 1u);
  // The text names the third error, which proves that the first two did not end the reading.
  EXPECT_EQ(victim->Destroyed().front().Message(), "quic: transport closed: socket exploded");
  const handshake::TLSConfig tls;
  auto dialed = transport.Dial(base::Background(), {}, &tls, nullptr);
  ASSERT_FALSE(dialed);
  // The cause is kept after the close, so later calls report it too.
  EXPECT_EQ(dialed.error().Message(), "quic: transport closed: socket exploded");
}

// Close returns only once the send task is done with the socket: the socket is closed right
// after (ours by Close, the caller's by the caller), and a write still under way would reach a
// closed descriptor, or one the process has since reused.
TEST(TransportCloseTest, WaitsForAWriteOfTheSendTask) {
  auto conn = std::make_shared<testing::ScriptedConn>();
  Transport transport;
  transport.Conn = conn;
  transport.StatelessResetKey = kResetKey;
  ASSERT_TRUE(transport.WriteTo(base::Bytes{1}, {}));  // starts it
  // Holding starts only now, so that the starting write above goes through.
  conn->HoldWrites();
  conn->Deliver(ShortHeaderPacket(ID({0xa, 0xb, 0xc, 0xd}), 60),
                *base::Endpoint::FromIP("127.0.0.1", 4000));
  // The first write was the WriteTo; the second is the reset answering the 60-byte packet, now
  // stuck inside the socket call.
  ASSERT_TRUE(base::testing::Eventually([&] { return conn->WritesStarted() == 2; }));
  // Close has to run on a task of its own, as it must block until the write is released below.
  base::Task closing([&](const base::Context&) { EXPECT_TRUE(transport.Close()); },
                     {.name = "close"});
  EXPECT_FALSE(closing.WaitFor(base::milliseconds(200))) << "Close returned during a write";
  conn->ReleaseWrites();
  EXPECT_TRUE(closing.WaitFor(base::seconds(10)));
  EXPECT_EQ(conn->Writes().size(), 2u);
}

TEST(TransportStartTest, StartFailuresStickAndBadIDLengthsAreRefused) {
  Transport no_socket;
  auto first = no_socket.WriteTo(base::Bytes{1}, {});
  ASSERT_FALSE(first);
  auto second = no_socket.Close();
  ASSERT_FALSE(second);
  // The failed start is remembered: Close reports the same text as the first call instead of
  // succeeding.
  EXPECT_EQ(first.error().Message(), second.error().Message());

  Transport too_long;
  too_long.Conn = std::make_shared<testing::ScriptedConn>();
  // One above the largest connection ID length, 20.
  too_long.ConnectionIDLength = 21;
  auto refused = too_long.WriteTo(base::Bytes{1}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "quic: invalid connection ID length: 21");
}

TEST(TransportStartTest, DrawsATokenKeyAndDefaultsTheIDLength) {
  Transport transport;
  transport.Conn = std::make_shared<testing::ScriptedConn>();
  ASSERT_TRUE(transport.WriteTo(base::Bytes{1}, {}));
  // The caller set neither value: starting the transport writes a key into the public field and
  // picks four bytes as the ID length.
  EXPECT_TRUE(transport.TokenGeneratorKey);
  EXPECT_EQ(transportTestPeer::ConnIDLen(transport), 4);
}

}  // namespace
}  // namespace quic
