/*
 * Drives one connection's receive path with hand-built datagrams and checks what becomes of each:
 * processed, buffered, dropped with a traced reason, or answered by closing the connection. Every
 * test builds a ReceiveFixture for one perspective, uses it to wrap packets into datagrams, and in
 * most cases sends them through Deliver, which queues a datagram and drains the queue in the same
 * call. Outcomes are then read from the fixture's trace, its recording send queue and the
 * connection's internals through connectionPeer. Tests that count queued packets depend on nothing
 * being drained until they call handlePackets themselves.
 */
#include <gtest/gtest.h>

#include <array>

#include "quic/connection.h"
#include "quic/internal/handshake/crypto_errors.h"
#include "quic/internal/handshake/retry.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/frame_parser.h"
#include "quic/internal/wire/stream_frame.h"
#include "quic/internal/wire/testing/frame_bytes.h"
#include "quic/internal/wire/version_negotiation.h"
#include "quic/packet_unpacker.h"
#include "quic/testing/connection_peer.h"
#include "quic/testing/receive_fixture.h"

namespace quic {
namespace {

using logging::PacketDropReason;
using logging::PacketType;
using protocol::EncryptionLevel;
using Drop = testing::IntakeTrace::Drop;

// The single byte 0x01 is a complete PING frame, so a payload made of it is valid without any
// further fields. PING is not a probing frame, which the migration test relies on when it wants a
// packet to count as a real move.
const base::Bytes kPing = {0x01};

// Feeds one datagram through the intake queue and the run loop's drain.
base::Result<bool> Deliver(testing::ReceiveFixture& f, const base::Bytes& datagram,
                           std::optional<base::Endpoint> from = std::nullopt) {
  // Queueing reports nothing, so a datagram refused there shows up only in the trace. The result
  // comes from the drain: true when a packet was processed, false when it was dropped or buffered,
  // an error when the connection has to close. Before the handshake completes a drain takes one
  // datagram, so the result belongs to this datagram only if the queue was empty beforehand.
  f.conn->handlePacket(f.Datagram(datagram, from));
  return f.conn->handlePackets();
}

base::Bytes Concat(std::initializer_list<base::Bytes> parts) {
  return wire::testing::Concat(parts);
}

// Queues 257 datagrams without draining. The first 256 fit and the last one is refused before its
// header is looked at, which is why the drop carries no packet type and no packet number, only the
// size.
TEST(ConnectionIntakeTest, QueueHoldsAtMost256Datagrams) {
  testing::ReceiveFixture f(protocol::Perspective::kServer);
  const base::Bytes datagram = f.LongHeader(protocol::PacketType::kInitial, 0, kPing);
  for (int i = 0; i < 257; ++i) f.conn->handlePacket(f.Datagram(datagram));
  EXPECT_EQ(connectionPeer::ReceivedPackets(*f.conn).Len(), 256u);
  EXPECT_EQ(f.trace.Drops(),
            (std::vector<Drop>{{PacketType::kNotDetermined, protocol::kInvalidPacketNumber,
                                static_cast<protocol::ByteCount>(datagram.size()),
                                PacketDropReason::kDoSPrevention}}));
}

TEST(ConnectionIntakeTest, ABatchWakesTheRunLoopOnceAndKeepsTheBound) {
  testing::ReceiveFixture f(protocol::Perspective::kServer);
  const base::Bytes datagram = f.LongHeader(protocol::PacketType::kInitial, 0, kPing);
  // The signal is emptied before the first packet, so that the take after the 254 packets can only
  // succeed because of them. Those 254 arrivals must also collapse into a single pending wake-up,
  // or the later check for no wake-up would find leftovers.
  base::Signal& wake = connectionPeer::Wake(*f.conn);
  (void)wake.TryTake();
  // 254 leaves exactly two free places, so the batch of four that follows crosses the bound in its
  // middle: two are queued, making 256, and two are dropped.
  for (int i = 0; i < 254; ++i) f.conn->handlePacket(f.Datagram(datagram));
  ASSERT_TRUE(wake.TryTake());

  std::vector<receivedPacket> batch;
  for (int i = 0; i < 4; ++i) batch.push_back(f.Datagram(datagram));
  f.conn->handlePacketBatch(batch);
  EXPECT_EQ(connectionPeer::ReceivedPackets(*f.conn).Len(), 256u);
  EXPECT_TRUE(wake.TryTake());
  const Drop drop{PacketType::kNotDetermined, protocol::kInvalidPacketNumber,
                  static_cast<protocol::ByteCount>(datagram.size()),
                  PacketDropReason::kDoSPrevention};
  // Each refused datagram of a batch is traced on its own, so a batch that fits partly yields one
  // drop per datagram left over, not one for the batch.
  EXPECT_EQ(f.trace.Drops(), (std::vector<Drop>{drop, drop}));

  // A batch that finds the queue full queues nothing and wakes nobody.
  batch.clear();
  for (int i = 0; i < 4; ++i) batch.push_back(f.Datagram(datagram));
  f.conn->handlePacketBatch(batch);
  EXPECT_FALSE(wake.TryTake());
  // Two drops from the first batch plus all four of this one.
  EXPECT_EQ(f.trace.Drops().size(), 6u);
}

TEST(ConnectionIntakeTest, OnePacketPerDrainUntilTheHandshakeCompletes) {
  testing::ReceiveFixture f(protocol::Perspective::kServer);
  // All three are queued before the first drain, with different packet numbers so that none is
  // discarded as a duplicate.
  for (int pn = 0; pn < 3; ++pn) {
    f.conn->handlePacket(f.Datagram(f.LongHeader(protocol::PacketType::kInitial, pn, kPing)));
  }
  // `left` is unsigned, so the loop ends by wrapping: it runs for 2, 1 and 0, then the decrement
  // gives the largest size_t, whose sum with 1 is 0 and fails the test. A condition of `left >= 0`
  // would hold forever.
  for (size_t left = 2; left + 1 > 0; --left) {
    auto processed = f.conn->handlePackets();
    ASSERT_TRUE(processed.has_value()) << processed.error().Message();
    EXPECT_TRUE(*processed);
    EXPECT_EQ(connectionPeer::ReceivedPackets(*f.conn).Len(), left);
    // Packets left behind wake the run loop again.
    EXPECT_EQ(connectionPeer::Wake(*f.conn).TryTake(), left > 0);
  }
  // An empty queue is not an error: the drain succeeds and reports that nothing was processed.
  auto none = f.conn->handlePackets();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);

  // Sets the flag directly instead of running a handshake. From here on one drain takes the whole
  // queue, so a single call handles all three packets below.
  connectionPeer::HandshakeComplete(*f.conn) = true;
  // Packet numbers start at 0 again without being duplicates, because 1-RTT packets have a number
  // space separate from that of Initial packets.
  for (int pn = 0; pn < 3; ++pn) f.conn->handlePacket(f.Datagram(f.ShortHeader(pn, kPing)));
  ASSERT_TRUE(f.conn->handlePackets().has_value());
  EXPECT_EQ(connectionPeer::ReceivedPackets(*f.conn).Len(), 0u);
  EXPECT_EQ(f.trace.received_short, (std::vector<protocol::PacketNumber>{0, 1, 2}));
}

// STREAM data of client stream 0 at `offset`, as one 1-RTT packet's payload.
base::Bytes StreamData(protocol::ByteCount offset, base::Bytes data) {
  wire::StreamFrame f;
  f.StreamID = protocol::StreamID{0};
  f.Offset = offset;
  f.Data = std::move(data);
  // With its length written out, the frame ends where its data ends. Without it, a STREAM frame
  // extends to the end of the packet and would swallow whatever came after it in the payload.
  f.DataLenPresent = true;
  return wire::testing::Written(f);
}

// Checks that a blocked reader is woken after a drain and not by its first packet. Three packets
// with one byte each are processed in one handlePackets call, and the reader's single Read has to
// return all three bytes.
TEST(ConnectionIntakeTest, AWaitingReaderGetsTheDataOfADrainInOneRead) {
  testing::ReceiveFixture f(protocol::Perspective::kServer);
  connectionPeer::HandshakeComplete(*f.conn) = true;
  ASSERT_TRUE(Deliver(f, f.ShortHeader(0, StreamData(0, {0}))).has_value());
  auto accepted = f.conn->AcceptStream(base::Background());
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Message();
  std::shared_ptr<Stream> stream = *accepted;
  base::Bytes got(100);
  // Consumes the byte that made the stream acceptable. Nothing is left to read after it, so the
  // Read in the task below has to block.
  ASSERT_EQ(stream->Read(std::span(got).first(1)).n, 1u);

  // A far deadline: on the manual clock its scheduled function shows that the reader waits.
  ASSERT_TRUE(stream->SetReadDeadline(f.clock.Now() + base::seconds(3600)).has_value());
  IOResult r;
  {
    base::Task reader([&](const base::Context&) { r = stream->Read(got); });
    // Waits until the reader's deadline has been registered with the manual clock, which happens
    // once it blocks. If the packets were sent earlier, Read could find the data already there and
    // the test would no longer exercise the wake-up.
    ASSERT_TRUE(f.clock.AwaitTimers(1, base::seconds(10)));
    // One number serves as packet number, stream offset and content: packet 2 carries byte 2 at
    // offset 2, directly after byte 1 from packet 1. The bytes are therefore contiguous with the
    // one already read at offset 0.
    for (uint8_t pn = 1; pn <= 3; ++pn) {
      f.conn->handlePacket(f.Datagram(f.ShortHeader(pn, StreamData(pn, {pn}))));
    }
    ASSERT_TRUE(f.conn->handlePackets().has_value());
    ASSERT_TRUE(reader.WaitFor(base::seconds(10))) << "the drain did not wake the reader";
  }
  ASSERT_FALSE(r.err.has_value()) << r.err->Message();
  // A reader woken by the first packet could return with n equal to 1, since Read does not wait
  // for its buffer to fill.
  ASSERT_EQ(r.n, 3u) << "the reader was woken before the drain ended";
  EXPECT_EQ(base::Bytes(got.begin(), got.begin() + 3), (base::Bytes{1, 2, 3}));
}

TEST(ConnectionIntakeTest, CoalescedPacketsShareTheDestinationID) {
  testing::ReceiveFixture f(protocol::Perspective::kServer);
  // The last argument replaces the destination ID, so this packet is intact but addressed to a
  // different ID than the two in front of it.
  const base::Bytes stranger =
      f.LongHeader(protocol::PacketType::kInitial, 7, kPing, std::nullopt, testing::kClientConnID);
  const base::Bytes datagram =
      Concat({f.LongHeader(protocol::PacketType::kInitial, 0, kPing),
              f.LongHeader(protocol::PacketType::kHandshake, 0, kPing), stranger});
  auto processed = Deliver(f, datagram);
  ASSERT_TRUE(processed.has_value()) << processed.error().Message();
  EXPECT_TRUE(*processed);
  // The two zeros are the Initial and the Handshake packet, each the first of its own number
  // space. Number 7 is absent because the third packet was never opened.
  EXPECT_EQ(f.trace.received_long, (std::vector<protocol::PacketNumber>{0, 0}));
  // The traced size is that of the third packet alone, not of the datagram: the two packets before
  // it were already split off and processed.
  EXPECT_EQ(f.trace.Drops(),
            (std::vector<Drop>{{PacketType::kNotDetermined, protocol::kInvalidPacketNumber,
                                static_cast<protocol::ByteCount>(stranger.size()),
                                PacketDropReason::kUnknownConnectionID}}));
  // A server that sees the client's Handshake packet stops using Initial keys.
  EXPECT_TRUE(connectionPeer::DroppedInitialKeys(*f.conn));
}

TEST(ConnectionIntakeTest, CoalescedDatagramEndsWithItsShortHeaderPacket) {
  testing::ReceiveFixture f(protocol::Perspective::kServer);
  // The order matters. A long header states its packet's length, so another packet can follow it,
  // while a short header has no length and its packet takes the rest of the datagram. It can
  // therefore only come last.
  const base::Bytes datagram =
      Concat({f.LongHeader(protocol::PacketType::kHandshake, 0, kPing), f.ShortHeader(0, kPing)});
  ASSERT_TRUE(Deliver(f, datagram).has_value());
  EXPECT_EQ(f.trace.received_long, (std::vector<protocol::PacketNumber>{0}));
  EXPECT_EQ(f.trace.received_short, (std::vector<protocol::PacketNumber>{0}));
  EXPECT_TRUE(f.trace.Drops().empty());
}

TEST(ConnectionIntakeTest, PacketsWithoutKeysWaitInArrivalOrder) {
  testing::ReceiveFixture f(protocol::Perspective::kServer);
  // Marks the Handshake keys as not yet available, as opposed to discarded. Packets for pending
  // keys are worth keeping, because they can be opened later.
  f.crypto->keys_pending.insert(EncryptionLevel::kHandshake);
  // Packets 0 to 31 fill the buffer of 32, and packet 32 is refused. Neither outcome counts as
  // processing, so each call reports false.
  for (int pn = 0; pn < 33; ++pn) {
    auto processed = Deliver(f, f.LongHeader(protocol::PacketType::kHandshake, pn, kPing));
    ASSERT_TRUE(processed.has_value());
    EXPECT_FALSE(*processed);
  }
  EXPECT_EQ(f.trace.buffered.size(), 32u);
  ASSERT_EQ(f.trace.Drops().size(), 1u);
  EXPECT_EQ(f.trace.Drops()[0].reason, PacketDropReason::kDoSPrevention);
  EXPECT_EQ(f.trace.Drops()[0].type, PacketType::kHandshake);

  f.crypto->keys_pending.clear();
  // The buffered packets are not retried by themselves. The event for new read keys makes
  // handleHandshakeEvents move them from the waiting list to the list to be processed, and both
  // lists are checked below.
  f.crypto->QueueEvent(handshake::EventKind::EventReceivedReadKeys);
  ASSERT_TRUE(f.conn->handleHandshakeEvents(f.clock.Now()).has_value());
  EXPECT_TRUE(connectionPeer::UndecryptablePackets(*f.conn).empty());
  ASSERT_EQ(connectionPeer::UndecryptablePacketsToProcess(*f.conn).size(), 32u);
  // Takes the packets out of the connection before replaying them, so that the connection's own
  // list is empty while handleOnePacket runs and no packet can be handled twice.
  std::vector<receivedPacket> kept =
      std::move(connectionPeer::UndecryptablePacketsToProcess(*f.conn));
  connectionPeer::UndecryptablePacketsToProcess(*f.conn).clear();
  for (receivedPacket& p : kept) ASSERT_TRUE(f.conn->handleOnePacket(std::move(p)).has_value());
  std::vector<protocol::PacketNumber> want;
  for (int pn = 0; pn < 32; ++pn) want.push_back(pn);
  // Arrival order is kept through buffering and replay: 0 to 31, with the refused 32 missing.
  EXPECT_EQ(f.trace.received_long, want);
}

// Missing keys after completion must not stop the process: the packet is dropped instead.
TEST(ConnectionIntakeTest, MissingKeysAfterCompletionDropThePacket) {
  testing::ReceiveFixture f(protocol::Perspective::kServer);
  connectionPeer::HandshakeComplete(*f.conn) = true;
  f.crypto->keys_pending.insert(EncryptionLevel::k1RTT);
  const base::Bytes datagram = f.ShortHeader(0, kPing);
  auto processed = Deliver(f, datagram);
  ASSERT_TRUE(processed.has_value());
  EXPECT_FALSE(*processed);
  // Unlike the Handshake packets in the test before, this one is not set aside. With the handshake
  // complete the same missing key leads to a drop, reported as an unavailable key.
  EXPECT_TRUE(connectionPeer::UndecryptablePackets(*f.conn).empty());
  EXPECT_EQ(f.trace.Drops(), (std::vector<Drop>{{PacketType::k1RTT, protocol::kInvalidPacketNumber,
                                                 static_cast<protocol::ByteCount>(datagram.size()),
                                                 PacketDropReason::kKeyUnavailable}}));
}

// The packet type is read from the unencrypted part of the header, so the drop names it. The
// packet number is still unknown, because it is protected and the packet is rejected without being
// opened.
TEST(ConnectionIntakeTest, ClientDropsZeroRTTPackets) {
  testing::ReceiveFixture f(protocol::Perspective::kClient);
  const base::Bytes datagram = f.LongHeader(protocol::PacketType::k0RTT, 0, kPing);
  ASSERT_TRUE(Deliver(f, datagram).has_value());
  EXPECT_EQ(f.trace.Drops(), (std::vector<Drop>{{PacketType::k0RTT, protocol::kInvalidPacketNumber,
                                                 static_cast<protocol::ByteCount>(datagram.size()),
                                                 PacketDropReason::kUnexpectedPacket}}));
}

// Runs one damaged or unreadable packet per case. Three of them must be dropped quietly, since
// anyone can send such bytes. The fourth was sealed with the right keys, so the peer itself broke
// the protocol and the connection fails.
TEST(ConnectionIntakeTest, UnpackErrorsDropOrClose) {
  struct Case {
    const char* name;
    std::function<base::Bytes(testing::ReceiveFixture&)> make;
    std::optional<PacketDropReason> dropped;  // none: the connection closes
  };
  const std::vector<Case> cases = {
      {"decryption failed",
       [](testing::ReceiveFixture& f) {
         base::Bytes b = f.LongHeader(protocol::PacketType::kInitial, 0, base::Bytes(30, 0x01));
         // Changes only the end of the sealed packet, which leaves the header and its length
         // readable but makes authentication fail.
         b.back() ^= 0xff;
         return b;
       },
       PacketDropReason::kPayloadDecryptError},
      {"keys dropped",
       [](testing::ReceiveFixture& f) {
         // The keys are discarded before the packet is delivered. The packet itself is intact, and
         // since these keys will not come back it is dropped instead of buffered.
         f.crypto->DiscardInitialKeys();
         return f.LongHeader(protocol::PacketType::kInitial, 0, kPing);
       },
       PacketDropReason::kKeyUnavailable},
      {"header too short",
       [](testing::ReceiveFixture&) {
         // A Length of 4 leaves no room for the header-protection sample.
         wire::ExtendedHeader hdr;
         hdr.Type = protocol::PacketType::kInitial;
         hdr.Version = protocol::kVersion1;
         hdr.DestConnectionID = testing::kServerConnID;
         hdr.SrcConnectionID = testing::kClientConnID;
         hdr.PacketNumberLen = 2;
         hdr.Length = 4;
         base::Bytes short_packet;
         (void)hdr.Append(short_packet, protocol::kVersion1);
         // Append has written the header up to the 2-byte packet number, and two zero bytes
         // complete the 4 that Length announces. The sample would begin 4 bytes after the start of
         // the packet number, exactly where this packet ends.
         short_packet.resize(short_packet.size() + 2, 0);
         return short_packet;
       },
       PacketDropReason::kHeaderParseError},
      {"invalid reserved bits",
       [](testing::ReceiveFixture& f) {
         // 0x0c sets both reserved bits in the first byte of the long header. They are covered by
         // header protection and by the packet's authentication, so their value can be held
         // against the peer only after the packet has been decrypted.
         return f.LongHeader(protocol::PacketType::kInitial, 0, kPing, std::nullopt, std::nullopt,
                             0x0c);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs a fresh connection, because one discards its keys and another ends in an
    // error. `make` receives this same fixture and may change it before the datagram is delivered.
    testing::ReceiveFixture f(protocol::Perspective::kServer);
    auto processed = Deliver(f, c.make(f));
    if (!c.dropped) {
      // A protocol violation is returned as the error of handlePackets and not traced as a drop.
      // Its text is compared too, so that another violation cannot pass for this one.
      ASSERT_FALSE(processed.has_value());
      const auto* te = processed.error().As<qerr::TransportError>();
      ASSERT_NE(te, nullptr);
      EXPECT_EQ(te->ErrorCode, qerr::TransportErrorCode::kProtocolViolation);
      EXPECT_EQ(te->ErrorMessage, "invalid reserved bits");
      continue;
    }
    ASSERT_TRUE(processed.has_value()) << processed.error().Message();
    EXPECT_FALSE(*processed);
    ASSERT_EQ(f.trace.Drops().size(), 1u);
    EXPECT_EQ(f.trace.Drops()[0].reason, *c.dropped);
  }
}

// Delivers the same bytes twice. A duplicate is recognised by its number, which is known only
// after decryption, so this drop names packet number 5 where drops made earlier carry the invalid
// number.
TEST(ConnectionIntakeTest, DuplicatePacketIsDroppedWithItsNumber) {
  testing::ReceiveFixture f(protocol::Perspective::kServer);
  const base::Bytes datagram = f.LongHeader(protocol::PacketType::kInitial, 5, kPing);
  ASSERT_TRUE(Deliver(f, datagram).has_value());
  auto again = Deliver(f, datagram);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_EQ(f.trace.Drops(), (std::vector<Drop>{{PacketType::kInitial, 5,
                                                 static_cast<protocol::ByteCount>(datagram.size()),
                                                 PacketDropReason::kDuplicate}}));
}

TEST(ConnectionIntakeTest, ClientSwitchesToTheServersFirstSourceID) {
  testing::ReceiveFixture f(protocol::Perspective::kClient);
  ASSERT_TRUE(Deliver(f, f.LongHeader(protocol::PacketType::kInitial, 0, kPing)).has_value());
  EXPECT_TRUE(connectionPeer::ReceivedFirstPacket(*f.conn));
  // A client starts out with a destination ID of its own choosing and takes over the source ID of
  // the first packet it accepts. The stored handshake ID and the ID manager have to change
  // together, as both are checked here.
  EXPECT_EQ(connectionPeer::HandshakeDestConnID(*f.conn), testing::kServerConnID);
  EXPECT_EQ(connectionPeer::ConnIDManager(*f.conn)->Get(), testing::kServerConnID);
  EXPECT_EQ(f.trace.negotiated, (std::vector<protocol::Version>{protocol::kVersion1}));
  // A later Initial from another source is not the server's.
  const protocol::ConnectionID other = protocol::ParseConnectionID(base::Bytes(8, 0x77));
  // Uses a new packet number, so the drop cannot be put down to duplication. The source ID is
  // compared before the packet is opened, hence the invalid number in the trace.
  const base::Bytes datagram = f.LongHeader(protocol::PacketType::kInitial, 1, kPing, other);
  ASSERT_TRUE(Deliver(f, datagram).has_value());
  EXPECT_EQ(f.trace.Drops(),
            (std::vector<Drop>{{PacketType::kInitial, protocol::kInvalidPacketNumber,
                                static_cast<protocol::ByteCount>(datagram.size()),
                                PacketDropReason::kUnknownConnectionID}}));
}

// A Retry from the server: its source ID, a token and the integrity tag over both.
base::Bytes RetryPacket(const protocol::ConnectionID& src, bool spoof = false) {
  // 0xf0 is 1111 0000 in binary: long header, fixed bit, type 3 for a version 1 Retry, and four
  // unused bits. A Retry has neither a packet number nor a length field. Its token is simply what
  // lies between the source ID and the final 16 bytes.
  base::Bytes b = {0xf0};
  base::AppendUint32(b, static_cast<uint32_t>(protocol::kVersion1));
  b.push_back(static_cast<uint8_t>(testing::kClientConnID.Len()));
  base::AppendBytes(b, testing::kClientConnID.Span());
  b.push_back(static_cast<uint8_t>(src.Len()));
  base::AppendBytes(b, src.Span());
  base::AppendBytes(b, base::Bytes{'t', 'o', 'k', 'e', 'n'});
  // The tag also depends on the client's original destination ID, which is not part of the packet.
  // Only someone who saw the client's first Initial can compute it.
  std::array<uint8_t, 16> tag =
      handshake::GetRetryIntegrityTag(b, testing::kOrigDestConnID, protocol::kVersion1);
  // One flipped bit is enough to make the tag invalid while the packet still parses as a Retry.
  if (spoof) tag[0] ^= 1;
  base::AppendBytes(b, tag);
  return b;
}

TEST(ConnectionIntakeTest, ClientTakesOneValidRetry) {
  const protocol::ConnectionID retry_id = protocol::ParseConnectionID(base::Bytes(8, 0xaa));
  const protocol::ConnectionID second_id = protocol::ParseConnectionID(base::Bytes(8, 0xbb));
  testing::ReceiveFixture f(protocol::Perspective::kClient);
  ASSERT_TRUE(Deliver(f, RetryPacket(retry_id)).has_value());
  EXPECT_TRUE(connectionPeer::ReceivedRetry(*f.conn));
  EXPECT_EQ(f.trace.retries, 1);
  EXPECT_EQ(connectionPeer::HandshakeDestConnID(*f.conn), retry_id);
  EXPECT_EQ(connectionPeer::RetrySrcConnID(*f.conn), retry_id);
  // The handshake layer has to learn the new ID as well, since Initial keys are derived from the
  // destination ID. It is told once, and the second Retry must not lead to another change.
  EXPECT_EQ(f.crypto->changed_conn_ids, (std::vector<protocol::ConnectionID>{retry_id}));
  EXPECT_EQ(connectionPeer::ConnIDManager(*f.conn)->Get(), retry_id);
  EXPECT_TRUE(connectionPeer::Wake(*f.conn).TryTake());
  // A second one changes nothing and is not even traced as dropped.
  ASSERT_TRUE(Deliver(f, RetryPacket(second_id)).has_value());
  EXPECT_EQ(f.trace.retries, 1);
  EXPECT_EQ(connectionPeer::HandshakeDestConnID(*f.conn), retry_id);
  EXPECT_TRUE(f.trace.Drops().empty());
}

// Lists the ways a Retry is refused: it comes after a packet from the server was accepted, its
// source ID equals the one the client already uses, or its tag is wrong. None of them may leave a
// trace in the connection's state.
TEST(ConnectionIntakeTest, ClientRefusesRetries) {
  const protocol::ConnectionID retry_id = protocol::ParseConnectionID(base::Bytes(8, 0xaa));
  struct Case {
    const char* name;
    bool after_first_packet;
    protocol::ConnectionID src;
    bool spoof;
    PacketDropReason reason;
  };
  const std::vector<Case> cases = {
      {"late", true, retry_id, false, PacketDropReason::kUnexpectedPacket},
      {"unchanged source ID", false, testing::kOrigDestConnID, false,
       PacketDropReason::kUnexpectedPacket},
      {"spoofed tag", false, retry_id, true, PacketDropReason::kPayloadDecryptError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ReceiveFixture f(protocol::Perspective::kClient);
    // Accepting any server packet first is what makes an otherwise valid Retry late.
    if (c.after_first_packet) {
      ASSERT_TRUE(Deliver(f, f.LongHeader(protocol::PacketType::kInitial, 0, kPing)).has_value());
    }
    const base::Bytes retry = RetryPacket(c.src, c.spoof);
    ASSERT_TRUE(Deliver(f, retry).has_value());
    EXPECT_FALSE(connectionPeer::ReceivedRetry(*f.conn));
    EXPECT_EQ(f.trace.retries, 0);
    EXPECT_EQ(f.trace.Drops(),
              (std::vector<Drop>{{PacketType::kRetry, protocol::kInvalidPacketNumber,
                                  static_cast<protocol::ByteCount>(retry.size()), c.reason}}));
  }
}

TEST(ConnectionIntakeTest, VersionNegotiation) {
  // The IDs appear as the client sees them in an answer: the destination is the client's own ID
  // and the source is the ID it sent its first packets to.
  const protocol::ArbitraryLenConnectionID dest(testing::kClientConnID.Span());
  const protocol::ArbitraryLenConnectionID src(testing::kOrigDestConnID.Span());
  const protocol::Version other{0x0a0a0a0a};
  Config config;
  config.Versions = {protocol::kVersion1, protocol::kVersion2};
  {
    SCOPED_TRACE("current version offered");
    testing::ReceiveFixture f(protocol::Perspective::kClient, config);
    // A server that supports the version in use would not negotiate, so an offer naming that
    // version is dropped and the connection carries on.
    const std::vector<protocol::Version> offer = {protocol::kVersion1};
    const base::Bytes vn = wire::ComposeVersionNegotiation(dest, src, offer);
    ASSERT_TRUE(Deliver(f, vn).has_value());
    ASSERT_EQ(f.trace.Drops().size(), 1u);
    EXPECT_EQ(f.trace.Drops()[0].type, PacketType::kVersionNegotiation);
    EXPECT_EQ(f.trace.Drops()[0].reason, PacketDropReason::kUnexpectedVersion);
    EXPECT_FALSE(f.CloseCause().has_value());
  }
  {
    SCOPED_TRACE("no common version");
    testing::ReceiveFixture f(protocol::Perspective::kClient, config);
    const std::vector<protocol::Version> offer = {other};
    ASSERT_TRUE(Deliver(f, wire::ComposeVersionNegotiation(dest, src, offer)).has_value());
    // Here the packet is valid and handled without an error from the drain. The failure is
    // recorded as the close cause instead.
    const std::optional<base::Error> cause = f.CloseCause();
    ASSERT_TRUE(cause.has_value());
    const auto* vne = cause->As<qerr::VersionNegotiationError>();
    ASSERT_NE(vne, nullptr);
    EXPECT_EQ(vne->Ours, config.Versions);
    // Looks for the offered version instead of comparing the whole list, so additional entries in
    // the packet do no harm.
    EXPECT_NE(std::find(vne->Theirs.begin(), vne->Theirs.end(), other), vne->Theirs.end());
    EXPECT_TRUE(connectionPeer::CloseErr(*f.conn).load()->immediate);
  }
  {
    SCOPED_TRACE("recreate with version 2");
    testing::ReceiveFixture f(protocol::Perspective::kClient, config);
    // Version 1, the one in use, is not on offer. The first entry is unknown to the client and is
    // passed over, which leaves version 2 as the common choice.
    const std::vector<protocol::Version> offer = {other, protocol::kVersion2};
    ASSERT_TRUE(Deliver(f, wire::ComposeVersionNegotiation(dest, src, offer)).has_value());
    const std::optional<base::Error> cause = f.CloseCause();
    ASSERT_TRUE(cause.has_value());
    const auto* recreate = cause->As<errCloseForRecreating>();
    ASSERT_NE(recreate, nullptr);
    // The close cause doubles as the message to whoever replaces the connection: it carries the
    // version to use and the packet number to continue from.
    EXPECT_EQ(recreate->nextVersion, protocol::kVersion2);
    EXPECT_EQ(recreate->nextPacketNumber, 0);
  }
  {
    // Only clients act on version negotiation. The same offer that closed the client above is
    // merely dropped here.
    SCOPED_TRACE("at a server");
    testing::ReceiveFixture f(protocol::Perspective::kServer, config);
    const std::vector<protocol::Version> offer = {other};
    ASSERT_TRUE(Deliver(f, wire::ComposeVersionNegotiation(dest, src, offer)).has_value());
    ASSERT_EQ(f.trace.Drops().size(), 1u);
    EXPECT_EQ(f.trace.Drops()[0].reason, PacketDropReason::kUnexpectedPacket);
    EXPECT_FALSE(f.CloseCause().has_value());
  }
}

// The PATH_CHALLENGE data of a path probe the connection sent.
std::optional<std::array<uint8_t, 8>> ChallengeOf(testing::ReceiveFixture& f, base::Bytes probe) {
  // Reads the probe the way the client would, with the peer's keys and 8-byte connection IDs. The
  // probe is taken by value, so unpacking cannot alter the copy the caller holds.
  packetUnpacker unpacker(*f.peer_keys, 8);
  auto packet = unpacker.UnpackShortHeader(f.clock.Now(), probe);
  if (!packet) return std::nullopt;
  std::unique_ptr<wire::FrameParser> parser = wire::NewFrameParser(false);
  base::ByteSpan data = packet->data;
  while (!data.empty()) {
    auto parsed = parser->ParseNext(data, EncryptionLevel::k1RTT, protocol::kVersion1);
    if (!parsed || !parsed->frame) return std::nullopt;
    // Advances before looking at the frame, so frames ahead of the challenge are skipped one by
    // one. The loop ends with no result when parsing fails, no frame is left or the data runs out.
    data = data.subspan(parsed->consumed);
    if (auto* c = std::get_if<wire::PathChallengeFrame>(&*parsed->frame)) return c->Data;
  }
  return std::nullopt;
}

// Walks through a migration by packet number: 0 from the old address, 2 as a probe from the new
// one, 1 late from a third, 3 with the path response, and 4 as the first ordinary packet from the
// new address. Only the last one may move the connection.
TEST(ConnectionIntakeTest, ServerValidatesANewClientAddressBeforeMoving) {
  testing::ReceiveFixture f(protocol::Perspective::kServer);
  connectionPeer::HandshakeComplete(*f.conn) = true;
  const base::Endpoint moved = testing::Addr4(10, 0, 0, 9, 5000);
  // A spare connection ID of the client's for the new path.
  wire::NewConnectionIDFrame ncid;
  ncid.SequenceNumber = 1;
  ncid.ConnectionID = protocol::ParseConnectionID(base::Bytes(8, 0x33));
  ASSERT_TRUE(
      Deliver(f, f.ShortHeader(0, Concat({wire::testing::Written(ncid), kPing}))).has_value());

  // The client probes the new path first: nothing but a PATH_CHALLENGE.
  wire::PathChallengeFrame client_challenge;
  client_challenge.Data = {1, 1, 2, 3, 5, 8, 13, 21};
  ASSERT_TRUE(
      Deliver(f, f.ShortHeader(2, wire::testing::Written(client_challenge)), moved).has_value());
  std::vector<testing::RecordingSendQueue::Probe> probes = f.send_queue->Probes();
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].data.size(), 1200u);
  EXPECT_TRUE(probes[0].addr == moved);
  // A packet with nothing but probing frames makes the server test the path, but it keeps sending
  // to the old address.
  EXPECT_TRUE(f.conn->RemoteAddr() == f.client_addr);

  // An older packet from yet another address starts nothing.
  ASSERT_TRUE(Deliver(f, f.ShortHeader(1, kPing), testing::Addr4(10, 0, 0, 8, 6000)).has_value());
  EXPECT_EQ(f.send_queue->Probes().size(), 1u);

  std::optional<std::array<uint8_t, 8>> challenge = ChallengeOf(f, probes[0].data);
  ASSERT_TRUE(challenge.has_value());
  wire::PathResponseFrame response;
  response.Data = *challenge;
  ASSERT_TRUE(Deliver(f, f.ShortHeader(3, wire::testing::Written(response)), moved).has_value());
  // The response proves that the path works, yet PATH_RESPONSE is itself a probing frame, so the
  // address still does not change.
  EXPECT_TRUE(f.conn->RemoteAddr() == f.client_addr);
  ASSERT_TRUE(Deliver(f, f.ShortHeader(4, kPing), moved).has_value());
  EXPECT_TRUE(f.conn->RemoteAddr() == moved);
  // The path was validated by packet 3, so moving to it needs no second challenge.
  EXPECT_EQ(f.send_queue->Probes().size(), 1u);
}

}  // namespace
}  // namespace quic
