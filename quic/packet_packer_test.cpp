/*
 * Exercises the packet packer through PackerFixture, once per behaviour: coalescing, padding, pure
 * ACKs, probes, connection closes and failures. A test fills the fixture's inputs (crypto streams,
 * queued frames, ACKs due, keys, packet numbers), calls one packing method, and then usually
 * passes the written bytes to the fixture's Read, which returns the packets with their level,
 * frames as text and padding. Expectations therefore rest mostly on what is on the wire, with some
 * on the records the packer returns beside the buffer. Inputs have to be set before the packing
 * call, and each test builds its own fixture.
 */
#include "quic/packet_packer.h"

#include <set>

#include <gtest/gtest.h>

#include "base/buffer_pool.h"
#include "quic/internal/handshake/crypto_errors.h"
#include "quic/internal/wire/empty_frames.h"
#include "quic/internal/wire/flow_control_frames.h"
#include "quic/internal/wire/path_frames.h"
#include "quic/testing/packer_fixture.h"

namespace quic {
namespace {

using protocol::ByteCount;
using protocol::EncryptionLevel;
using protocol::Perspective;
using testing::PackerFixture;

constexpr protocol::Version kV = protocol::kVersion1;
constexpr base::Time kNow{};
// Prefixes of the frame text that Read returns. Tests compare only the prefix where the type of
// the frame matters and its fields do not.
const std::string kAck = "&wire.AckFrame";
const std::string kCrypto = "&wire.CryptoFrame";

// Passing 0 as the position makes rfind try a match at the start of `s` only, so a prefix found
// further inside does not count and the rest of the string is not searched.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

class PacketPackerTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE needs a function returning void, hence no return value here. A failure leaves this
  // helper only; the calling test records it and runs on.
  static void WriteCrypto(cryptoStream& s, size_t n) {
    ASSERT_TRUE(s.Write(base::Bytes(n, 0x16)).has_value());
  }
  // The number given here shows up in the frame's text, so a test can tell which of its queued
  // frames came back and in what order.
  static std::unique_ptr<wire::MaxDataFrame> MaxData(ByteCount n) {
    auto f = std::make_unique<wire::MaxDataFrame>();
    f->MaximumData = n;
    return f;
  }
};

// A client datagram with an ack-eliciting Initial is filled up to the full 1280 bytes, although
// only 300 bytes of crypto data are waiting. The padding lies inside the Initial packet, so that
// packet's recorded length is 1280 too.
TEST_F(PacketPackerTest, ClientInitialFillsTheDatagramAndReadsBack) {
  PackerFixture client(Perspective::kClient);
  WriteCrypto(client.initial_stream_, 300);
  auto packed = client.packer_.PackCoalescedPacket(false, 1280, kNow, kV);
  ASSERT_TRUE(packed.has_value()) << packed.error().Message();
  // The result has two layers: the outer one fails on an error, and the inner one is empty when
  // there was nothing to send. Both must be checked before the packet is used.
  ASSERT_TRUE(packed->has_value());
  packetBuffer& buffer = (*packed)->buffer;
  EXPECT_EQ(buffer.Data().size(), 1280u);
  ASSERT_EQ((*packed)->longHdrPackets.size(), 1u);
  EXPECT_EQ((*packed)->longHdrPackets[0].length, 1280);
  EXPECT_TRUE((*packed)->longHdrPackets[0].IsAckEliciting());

  auto packets = client.Read(buffer.Data());
  // The streamed message is evaluated only when the assertion fails, that is, when `errors` has an
  // element, so errors[0] is not read from an empty vector.
  ASSERT_TRUE(client.errors.empty()) << client.errors[0];
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].level, EncryptionLevel::kInitial);
  // One frame despite the many padding bytes: Read counts padding in its own field and does not
  // list it among the frames.
  ASSERT_EQ(packets[0].frames.size(), 1u);
  EXPECT_EQ(packets[0].frames[0],
            "&wire.CryptoFrame{Offset: 0, Data length: 300, Offset + Data length: 300}");
}

// Counterpart of the client case: a pure ACK elicits no acknowledgement, and the server sends it
// in a small datagram. The limit of 100 is far below 1280, so any filling up would be noticed.
TEST_F(PacketPackerTest, ServerInitialWithOnlyAnAckIsNotPadded) {
  PackerFixture server(Perspective::kServer);
  server.acks_.Due(EncryptionLevel::kInitial, 3);
  auto packed = server.packer_.PackCoalescedPacket(false, 1280, kNow, kV);
  ASSERT_TRUE(packed.has_value() && packed->has_value());
  packetBuffer& buffer = (*packed)->buffer;
  EXPECT_LT(buffer.Data().size(), 100u);
  EXPECT_FALSE((*packed)->longHdrPackets[0].IsAckEliciting());
  auto packets = server.Read(buffer.Data());
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].padding, 0u);
  ASSERT_EQ(packets[0].frames.size(), 1u);
  EXPECT_TRUE(StartsWith(packets[0].frames[0], kAck));
}

// ACKs are due at all three levels, but only the first packet of the datagram carries one. The
// Handshake and 1-RTT packets hold just their own data, which the exact frame lists below prove.
TEST_F(PacketPackerTest, CoalescesInitialHandshakeAndOneRTTWithTheAckFirstOnly) {
  PackerFixture client(Perspective::kClient);
  for (auto level :
       {EncryptionLevel::kInitial, EncryptionLevel::kHandshake, EncryptionLevel::k1RTT}) {
    client.acks_.Due(level, 5);
  }
  WriteCrypto(client.initial_stream_, 100);
  WriteCrypto(client.handshake_stream_, 100);
  client.frames_.queued.push_back(MaxData(1000));
  auto packed = client.packer_.PackCoalescedPacket(false, 1280, kNow, kV);
  ASSERT_TRUE(packed.has_value() && packed->has_value());
  packetBuffer& buffer = (*packed)->buffer;
  EXPECT_EQ(buffer.Data().size(), 1280u);

  auto packets = client.Read(buffer.Data());
  ASSERT_TRUE(client.errors.empty()) << client.errors[0];
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].level, EncryptionLevel::kInitial);
  // The filling goes into the Initial, not into the last packet. Of 1280 bytes, 200 are crypto
  // data, which leaves 1080; a padding above 900 allows for just under 180 bytes of headers, tags,
  // the ACK and MAX_DATA.
  EXPECT_GT(packets[0].padding, 900u);
  ASSERT_EQ(packets[0].frames.size(), 2u);
  // The ACK has to come before the CRYPTO frame within the packet.
  EXPECT_TRUE(StartsWith(packets[0].frames[0], kAck));
  EXPECT_TRUE(StartsWith(packets[0].frames[1], kCrypto));
  EXPECT_EQ(packets[1].level, EncryptionLevel::kHandshake);
  EXPECT_EQ(packets[1].frames,
            std::vector<std::string>{"&wire.CryptoFrame{Offset: 0, Data length: 100, Offset + "
                                     "Data length: 100}"});
  EXPECT_EQ(packets[2].level, EncryptionLevel::k1RTT);
  EXPECT_EQ(packets[2].frames, std::vector<std::string>{"&wire.MaxDataFrame{MaximumData: 1000}"});
  // Long-header packets are recorded in a list and the 1-RTT packet in a separate optional, so
  // three packets on the wire show up as two entries plus one.
  EXPECT_EQ((*packed)->longHdrPackets.size(), 2u);
  ASSERT_TRUE((*packed)->shortHdrPacket.has_value());
  EXPECT_EQ((*packed)->shortHdrPacket->Ack, nullptr);
}

// The first argument, true, asks for acknowledgements only. The Initial ACK ends the datagram: the
// Handshake and 1-RTT ACKs that are also due are not coalesced behind it.
TEST_F(PacketPackerTest, OnlyAckWithAnInitialAckAddsNothingElse) {
  PackerFixture client(Perspective::kClient);
  client.acks_.Due(EncryptionLevel::kInitial, 1);
  client.acks_.Due(EncryptionLevel::kHandshake, 1);
  client.acks_.Due(EncryptionLevel::k1RTT, 1);
  WriteCrypto(client.initial_stream_, 100);
  auto packed = client.packer_.PackCoalescedPacket(true, 1280, kNow, kV);
  ASSERT_TRUE(packed.has_value() && packed->has_value());
  packetBuffer& buffer = (*packed)->buffer;
  auto packets = client.Read(buffer.Data());
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].level, EncryptionLevel::kInitial);
  ASSERT_EQ(packets[0].frames.size(), 1u);
  EXPECT_TRUE(StartsWith(packets[0].frames[0], kAck));
  // The 100 bytes of crypto data must stay in the stream for a later packet; a packer that took
  // them without sending them would lose them.
  EXPECT_TRUE(client.initial_stream_.HasData());
}

// Without 1-RTT keys a client fills the rest with 0-RTT; a server has no 0-RTT to send.
TEST_F(PacketPackerTest, ZeroRTTOnlyFromAClient) {
  for (Perspective perspective : {Perspective::kClient, Perspective::kServer}) {
    const bool client = perspective == Perspective::kClient;
    SCOPED_TRACE(client ? "client" : "server");
    PackerFixture f(perspective);
    // This error means the keys may still come, so the packer skips the level and carries on with
    // what it can seal, rather than failing the whole call.
    f.own_setup_.SetKeyError(EncryptionLevel::k1RTT, handshake::ErrKeysNotYetAvailable());
    WriteCrypto(f.initial_stream_, 100);
    f.frames_.queued.push_back(MaxData(77));
    auto packed = f.packer_.PackCoalescedPacket(false, 1280, kNow, kV);
    ASSERT_TRUE(packed.has_value() && packed->has_value());
    packetBuffer& buffer = (*packed)->buffer;
    auto packets = f.Read(buffer.Data());
    ASSERT_TRUE(f.errors.empty()) << f.errors[0];
    // The client's second packet is the 0-RTT one with the queued MAX_DATA frame. The server sends
    // its Initial alone and the frame goes unsent.
    ASSERT_EQ(packets.size(), client ? 2u : 1u);
    // Holds for both roles, since a 0-RTT packet has a long header and so is not recorded as the
    // short-header packet.
    EXPECT_FALSE((*packed)->shortHdrPacket.has_value());
    if (client) {
      EXPECT_EQ(packets[1].level, EncryptionLevel::k0RTT);
      EXPECT_EQ(packets[1].frames, std::vector<std::string>{"&wire.MaxDataFrame{MaximumData: 77}"});
      EXPECT_EQ(buffer.Data().size(), 1280u);
    }
  }
}

// The methods report an idle connection differently: PackCoalescedPacket succeeds with an empty
// optional, while PackAckOnlyPacket and AppendPacket return the "nothing to pack" error. Callers
// have to handle both forms.
TEST_F(PacketPackerTest, NothingToSendGivesNoPacket) {
  PackerFixture client(Perspective::kClient);
  auto coalesced = client.packer_.PackCoalescedPacket(false, 1280, kNow, kV);
  ASSERT_TRUE(coalesced.has_value());
  EXPECT_FALSE(coalesced->has_value());
  auto ack_only = client.packer_.PackAckOnlyPacket(1280, kNow, kV);
  ASSERT_FALSE(ack_only.has_value());
  EXPECT_TRUE(ack_only.error().Is(ErrNothingToPack()));
  packetBuffer buffer = getPacketBuffer();
  auto appended = client.packer_.AppendPacket(buffer, 1280, kNow, kV);
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().Message(), "nothing to pack");
  // The buffer belongs to the caller and may already hold packets, so a call that packs nothing
  // must not leave a partial header in it.
  EXPECT_EQ(buffer.Len(), 0);
}

TEST_F(PacketPackerTest, ShortPayloadIsPaddedToFourBytesWithThePacketNumber) {
  PackerFixture client(Perspective::kClient);
  // The packet number and payload must together reach 4 bytes, because the header-protection
  // sample starts 4 bytes after the start of the packet number. With 1 byte of number and 1 byte
  // of PING, 2 bytes of padding are missing, which gives 29 bytes in total.
  client.pns_.pn_len = 1;
  client.frames_.queued.push_back(std::make_unique<wire::PingFrame>());
  packetBuffer buffer = getPacketBuffer();
  auto packet = client.packer_.AppendPacket(buffer, 1280, kNow, kV);
  ASSERT_TRUE(packet.has_value()) << packet.error().Message();
  // first byte, 8-byte ID, 1-byte packet number, PING, 2 bytes of padding, tag
  EXPECT_EQ(packet->Length, 1 + 8 + 1 + 1 + 2 + 16);
  auto packets = client.Read(buffer.Data());
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].padding, 2u);
}

// Covers the path where stream data goes from the frames into the sealed packet while the frames
// themselves have to keep the plaintext. The frames are stream 0 at offset 0 with 333 bytes and
// stream 4 at offset 4000 with 500 bytes.
TEST_F(PacketPackerTest, StreamDataIsSealedFromItsFramesWhichKeepItForRetransmission) {
  PackerFixture client(Perspective::kClient);
  std::vector<base::Bytes> sent;
  for (int64_t id : {0, 4}) {
    auto f = wire::GetStreamFrame();
    f->StreamID = protocol::StreamID{id};
    f->Offset = 1000 * id;
    f->DataLenPresent = id == 0;  // the last frame runs to the end of the packet
    f->Data.resize(id == 0 ? 333 : 500);
    // Gives each stream its own pattern: stream 0 starts 0, 7, 14 and stream 4 starts 4, 11, 18.
    // Swapped or shifted data would thus fail the comparison.
    for (size_t i = 0; i < f->Data.size(); ++i) f->Data[i] = static_cast<uint8_t>(i * 7 + id);
    // Copied before the frame is moved into the queue, as the expected value for both the wire
    // data and the retained frames.
    sent.push_back(f->Data);
    client.frames_.queued_streams.push_back(std::move(f));
  }
  client.frames_.queued.push_back(MaxData(100));
  client.acks_.Due(EncryptionLevel::k1RTT, 3);
  packetBuffer buffer = getPacketBuffer();
  buffer.SetLen(7);  // behind what the buffer holds, as in a GSO batch
  auto packet = client.packer_.AppendPacket(buffer, 1280, kNow, kV);
  ASSERT_TRUE(packet.has_value()) << packet.error().Message();
  // `Length` counts this packet alone, whereas the buffer's length also includes the 7 bytes in
  // front of it.
  EXPECT_EQ(buffer.Len(), 7 + packet->Length);

  auto packets = client.Read(buffer.Data().subspan(7));
  ASSERT_TRUE(client.errors.empty()) << client.errors[0];
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].stream_data, sent);
  EXPECT_EQ(packets[0].frames.size(), 4u) << "ACK, MAX_DATA and both STREAM frames";
  ASSERT_EQ(packet->StreamFrames.size(), 2u);
  for (size_t i = 0; i < sent.size(); ++i) {
    // Had the packer encrypted in the frame's own memory, this would hold ciphertext and a lost
    // packet could not be sent again.
    EXPECT_EQ(packet->StreamFrames[i].frame->Data, sent[i]) << "what a retransmission resends";
  }
}

TEST_F(PacketPackerTest, AppendPacketWritesBehindWhatTheBufferHolds) {
  PackerFixture client(Perspective::kClient);
  packetBuffer buffer = getPacketBuffer();
  for (ByteCount n : {100, 200}) {
    client.frames_.queued.push_back(MaxData(n));
    auto packet = client.packer_.AppendPacket(buffer, 1280, kNow, kV);
    ASSERT_TRUE(packet.has_value()) << packet.error().Message();
  }
  // A short header carries no length, so the first packet must be cut out before it is read.
  // Halving works because both packets are equally long: 100 and 200 are each encoded as 2-byte
  // variable-length integers.
  auto first = client.Read(buffer.Data().first(buffer.Data().size() / 2));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].frames, std::vector<std::string>{"&wire.MaxDataFrame{MaximumData: 100}"});
}

// The MTU probe must have exactly the requested 1400 bytes, since its arrival says something about
// that size only. The path probe takes no size argument and comes out at 1200.
TEST_F(PacketPackerTest, ProbesHaveExactSizes) {
  PackerFixture client(Perspective::kClient);
  auto mtu =
      client.packer_.PackMTUProbePacket({.frame = std::make_unique<wire::PingFrame>()}, 1400, kV);
  ASSERT_TRUE(mtu.has_value()) << mtu.error().Message();
  packetBuffer& mtu_buffer = mtu->buffer;
  EXPECT_EQ(mtu_buffer.Data().size(), 1400u);
  EXPECT_TRUE(mtu->packet.IsPathMTUProbePacket);

  auto path = client.packer_.PackPathProbePacket(
      testing::kRFCDestConnID, {.frame = std::make_unique<wire::PathChallengeFrame>()}, kV);
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  packetBuffer& path_buffer = path->buffer;
  EXPECT_EQ(path_buffer.Data().size(), 1200u);
  EXPECT_TRUE(path->packet.IsPathProbePacket);
  auto packets = client.Read(path_buffer.Data());
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_TRUE(StartsWith(packets[0].frames[0], "&wire.PathChallengeFrame"));
}

TEST_F(PacketPackerTest, ApplicationCloseBeforeHandshakeCompletion) {
  PackerFixture client(Perspective::kClient);
  // Takes 0-RTT out, which leaves Initial, Handshake and 1-RTT as the levels that carry the close.
  client.own_setup_.SetKeyError(EncryptionLevel::k0RTT, handshake::ErrKeysNotYetAvailable());
  auto packed = client.packer_.PackApplicationClose(
      qerr::ApplicationError{.ErrorCode = 42, .ErrorMessage = "bye"}, 1280, kV);
  ASSERT_TRUE(packed.has_value()) << packed.error().Message();
  packetBuffer& buffer = packed->buffer;
  auto packets = client.Read(buffer.Data());
  ASSERT_TRUE(client.errors.empty()) << client.errors[0];
  ASSERT_EQ(packets.size(), 3u);
  // Initial and Handshake packets must not reveal the application's code or reason, so they carry
  // a generic transport error with an empty phrase. Only the 1-RTT packet shows code 42, printed
  // as 0x2a, and "bye".
  const std::string hidden =
      "&wire.ConnectionCloseFrame{IsApplicationError: false, ErrorCode: 0xc, FrameType: 0x0, "
      "ReasonPhrase: \"\"}";
  EXPECT_EQ(packets[0].frames, std::vector<std::string>{hidden});
  EXPECT_EQ(packets[1].frames, std::vector<std::string>{hidden});
  EXPECT_EQ(packets[2].level, EncryptionLevel::k1RTT);
  EXPECT_EQ(packets[2].frames,
            std::vector<std::string>{"&wire.ConnectionCloseFrame{IsApplicationError: true, "
                                     "ErrorCode: 0x2a, FrameType: 0x0, ReasonPhrase: \"bye\"}"});
  EXPECT_EQ(buffer.Data().size(), 1280u) << "a client pads its Initial";
}

TEST_F(PacketPackerTest, ConnectionCloseReasons) {
  struct Case {
    uint64_t code;
    std::string reason_on_wire;
  };
  // A plain transport code such as 0xa keeps its reason on the wire. 0x100 + 40 = 0x128 lies in
  // the range for TLS alerts, and there the text is left out.
  for (const Case& c : {Case{0xa, "\"broken\""}, Case{0x100 + 40, "\"\""}}) {
    PackerFixture server(Perspective::kServer);
    // With the Initial and Handshake keys dropped, the close fits into a single short-header
    // packet, so each case has just one frame to compare.
    server.own_setup_.SetKeyError(EncryptionLevel::kInitial, handshake::ErrKeysDropped());
    server.own_setup_.SetKeyError(EncryptionLevel::kHandshake, handshake::ErrKeysDropped());
    auto packed = server.packer_.PackConnectionClose(
        qerr::TransportError{.FrameType = 0x6,
                             .ErrorCode = static_cast<qerr::TransportErrorCode>(c.code),
                             .ErrorMessage = "broken"},
        1280, kV);
    ASSERT_TRUE(packed.has_value()) << packed.error().Message();
    packetBuffer& buffer = packed->buffer;
    EXPECT_TRUE(packed->IsOnlyShortHeaderPacket());
    auto packets = server.Read(buffer.Data());
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].frames[0],
              fmt::format("&wire.ConnectionCloseFrame{{IsApplicationError: false, ErrorCode: "
                          "{:#x}, FrameType: 0x6, ReasonPhrase: {}}}",
                          c.code, c.reason_on_wire));
  }
}

// Three frames can be arranged in 6 ways. If these are equally likely, 40 rounds with one and the
// same order are practically impossible, so the test does not depend on a seed.
TEST_F(PacketPackerTest, OtherFramesVaryInOrder) {
  PackerFixture client(Perspective::kClient);
  std::set<std::vector<std::string>> orders;
  for (int i = 0; i < 40; ++i) {
    for (ByteCount n : {1, 2, 3}) client.frames_.queued.push_back(MaxData(n));
    auto packed = client.packer_.PackAckOnlyPacket(1280, kNow, kV);
    // The refused call must also leave the queued frames alone, since the AppendPacket call below
    // still has to find them.
    ASSERT_FALSE(packed.has_value());  // only-ACK with no ACK due
    packetBuffer buffer = getPacketBuffer();
    ASSERT_TRUE(client.packer_.AppendPacket(buffer, 1280, kNow, kV).has_value());
    auto packets = client.Read(buffer.Data());
    ASSERT_EQ(packets.size(), 1u);
    orders.insert(packets[0].frames);
  }
  EXPECT_GT(orders.size(), 1u);
}

TEST_F(PacketPackerTest, TokenGoesIntoInitialHeaders) {
  PackerFixture client(Perspective::kClient);
  const base::Bytes token = {1, 2, 3, 4};
  client.packer_.SetToken(token);
  WriteCrypto(client.initial_stream_, 10);
  auto packed = client.packer_.PackCoalescedPacket(false, 1280, kNow, kV);
  ASSERT_TRUE(packed.has_value() && packed->has_value());
  packetBuffer& buffer = (*packed)->buffer;
  // The token is in the part of the Initial header that is not encrypted, so parsing the header is
  // enough and no keys are needed.
  auto parsed = wire::ParsePacket(buffer.Data());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Hdr.Token, token);
}

// Failures after the buffer was taken give it back to the pool.
TEST_F(PacketPackerTest, FailuresReleaseTheBuffer) {
  { packetBuffer warm_up = getPacketBuffer(); }  // at least one idle buffer
  const size_t idle = base::SharedBufferPool().IdleCount();
  PackerFixture client(Perspective::kClient);
  // Makes the number popped differ from the one peeked by 5. The header is built with the peeked
  // number, so the packer must refuse to go on when the two disagree.
  client.pns_.pop_skew = 5;
  WriteCrypto(client.initial_stream_, 10);
  auto packed = client.packer_.PackCoalescedPacket(false, 1280, kNow, kV);
  ASSERT_FALSE(packed.has_value());
  EXPECT_EQ(packed.error().Message(),
            "packetPacker BUG: Peeked and Popped packet numbers do not match: expected 0, got 5");
  EXPECT_EQ(base::SharedBufferPool().IdleCount(), idle);

  // The skew is still set, yet the size error is the one reported: the size is checked before the
  // mismatch of packet numbers can show.
  auto probe = client.packer_.PackMTUProbePacket({.frame = std::make_unique<wire::PingFrame>()},
                                                 kLargePacketBufferSize / 2, kV);
  ASSERT_FALSE(probe.has_value());
  EXPECT_TRUE(StartsWith(probe.error().Message(), "PacketPacker BUG: packet too large"));
  EXPECT_EQ(base::SharedBufferPool().IdleCount(), idle);

  // Unlike keys that are not yet available, an arbitrary sealer error is not a reason to skip the
  // level; it ends the call and reaches the caller unchanged.
  client.own_setup_.SetKeyError(EncryptionLevel::kInitial, base::Error("sealer broken"));
  auto sealer_error = client.packer_.PackCoalescedPacket(false, 1280, kNow, kV);
  ASSERT_FALSE(sealer_error.has_value());
  EXPECT_EQ(sealer_error.error().Message(), "sealer broken");
}

TEST_F(PacketPackerTest, PTOProbePerLevel) {
  PackerFixture client(Perspective::kClient);
  // With nothing to send at the level, the call succeeds with an empty optional, not with an
  // error.
  auto none = client.packer_.MaybePackPTOProbePacket(EncryptionLevel::kHandshake, 1280, kNow, kV);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  client.retransmissions_.AddPing(EncryptionLevel::kInitial);
  auto initial = client.packer_.MaybePackPTOProbePacket(EncryptionLevel::kInitial, 1280, kNow, kV);
  ASSERT_TRUE(initial.has_value() && initial->has_value());
  packetBuffer& initial_buffer = (*initial)->buffer;
  // The PING is a single byte, but a client's probe at the Initial level is filled up like its
  // other ack-eliciting Initials.
  EXPECT_EQ(initial_buffer.Data().size(), 1280u);

  client.retransmissions_.AddPing(EncryptionLevel::k1RTT);
  auto one_rtt = client.packer_.MaybePackPTOProbePacket(EncryptionLevel::k1RTT, 1280, kNow, kV);
  ASSERT_TRUE(one_rtt.has_value() && one_rtt->has_value());
  packetBuffer& one_rtt_buffer = (*one_rtt)->buffer;
  auto packets = client.Read(one_rtt_buffer.Data());
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].frames, std::vector<std::string>{"&wire.PingFrame{}"});
}

}  // namespace
}  // namespace quic
