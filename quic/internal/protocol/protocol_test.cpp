#include "quic/internal/protocol/protocol.h"

#include <gtest/gtest.h>

#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/protocol/stream.h"
#include "quic/internal/protocol/tls_level.h"

namespace quic::protocol {
namespace {

TEST(ProtocolTest, TextForms) {
  EXPECT_EQ(fmt::format("{}", EncryptionLevel::k0RTT), "0-RTT");
  EXPECT_EQ(String(EncryptionLevel::k1RTT), "1-RTT");
  EXPECT_EQ(String(static_cast<EncryptionLevel>(9)), "unknown");
  EXPECT_EQ(String(KeyPhaseBit::kUndefined), "undefined");
  EXPECT_EQ(String(Bit(KeyPhase{3})), "1");
  EXPECT_EQ(String(Bit(KeyPhase{4})), "0");
  EXPECT_EQ(String(static_cast<Perspective>(0)), "invalid perspective");
  EXPECT_EQ(String(Opposite(Perspective::kServer)), "client");
  EXPECT_EQ(String(PacketType::k0RTT), "0-RTT Protected");
  EXPECT_EQ(String(static_cast<PacketType>(7)), "unknown packet type: 7");
  EXPECT_EQ(String(ECN::kUnsupported), "ECN unsupported");
  EXPECT_EQ(String(ECN::kNon), "Not-ECT");
  EXPECT_EQ(String(static_cast<ECN>(42)), "invalid ECN value: 42");
}

TEST(ProtocolTest, EcnHeaderBitsRoundTrip) {
  for (ECN ecn : {ECN::kNon, ECN::kECT1, ECN::kECT0, ECN::kCE}) {
    EXPECT_EQ(ParseECNHeaderBits(ToHeaderBits(ecn)), ecn) << String(ecn);
  }
  EXPECT_EQ(ToHeaderBits(ECN::kECT0), 2);
  EXPECT_EQ(ParseECNHeaderBits(0xfe), ECN::kECT0);  // only the two low bits count
  EXPECT_DEATH((void)ToHeaderBits(ECN::kUnsupported), "ECN unsupported");
}

TEST(ProtocolTest, TLSLevelsMapBothWays) {
  for (EncryptionLevel level : {EncryptionLevel::kInitial, EncryptionLevel::kHandshake,
                                EncryptionLevel::k0RTT, EncryptionLevel::k1RTT}) {
    EXPECT_EQ(FromTLSEncryptionLevel(ToTLSEncryptionLevel(level)), level);
  }
  EXPECT_EQ(ToTLSEncryptionLevel(EncryptionLevel::k0RTT), GNUTLS_ENCRYPTION_LEVEL_EARLY);
  EXPECT_DEATH((void)ToTLSEncryptionLevel(static_cast<EncryptionLevel>(0)),
               "unexpected encryption level: unknown");
}

TEST(ConnectionIDTest, ParseCompareAndText) {
  const uint8_t raw[] = {0xde, 0xad, 0xbe, 0xef};
  ConnectionID id = ParseConnectionID(raw);
  EXPECT_EQ(id.Len(), 4);
  EXPECT_EQ(id.String(), "deadbeef");
  EXPECT_EQ(id.Bytes(), base::Bytes(std::begin(raw), std::end(raw)));
  EXPECT_EQ(ConnectionID().String(), "(empty)");
  // A shorter prefix of the same bytes is a different ID.
  EXPECT_NE(id, ParseConnectionID(base::ByteSpan(raw).first(3)));
  EXPECT_EQ(id, ParseConnectionID(raw));
  EXPECT_EQ(std::hash<ConnectionID>{}(id), std::hash<ConnectionID>{}(ParseConnectionID(raw)));

  const uint8_t long_raw[21] = {};
  EXPECT_DEATH((void)ParseConnectionID(long_raw), "invalid conn id length");
  EXPECT_EQ(ArbitraryLenConnectionID(long_raw).Len(), 21);
  EXPECT_EQ(ArbitraryLenConnectionID().String(), "(empty)");
  EXPECT_EQ(ArbitraryLenConnectionID(base::ByteSpan(raw).first(2)).String(), "dead");
}

TEST(ConnectionIDTest, Generation) {
  ConnectionID id = GenerateConnectionID(20);
  EXPECT_EQ(id.Len(), 20);
  EXPECT_NE(id, GenerateConnectionID(20));
  EXPECT_EQ(GenerateConnectionID(0).Len(), 0);
  EXPECT_DEATH((void)GenerateConnectionID(21), "invalid conn id length");
  for (int i = 0; i < 200; ++i) {
    const int len = GenerateConnectionIDForInitial().Len();
    EXPECT_GE(len, 8);
    EXPECT_LE(len, 20);
  }
  DefaultConnectionIDGenerator gen{.ConnLen = 4};
  EXPECT_EQ(gen.GenerateConnectionID().Len(), 4);
  EXPECT_EQ(gen.ConnectionIDLen(), 4);
}

TEST(PacketNumberTest, Decode) {
  struct Case {
    PacketNumberLen len;
    PacketNumber largest;
    PacketNumber truncated;
    PacketNumber want;
  };
  const Case cases[] = {
      {2, 0xa82f30ea, 0x9b32, 0xa82f9b32},  // RFC 9000, Appendix A.3
      {1, kInvalidPacketNumber, 0, 0},
      {1, 0xff, 0x00, 0x100},  // wraps forward past the window
      {1, 0x100, 0xff, 0xff},  // a late packet just below the window
      {1, 0x7f, 0xff, 0xff},   // within half a window above
      {2, 0x1fffe, 0xffff, 0x1ffff},
      {4, 0, 0xffffffff, 0xffffffff},  // no earlier epoch to subtract into
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        fmt::format("len {} largest {:#x} truncated {:#x}", c.len, c.largest, c.truncated));
    EXPECT_EQ(DecodePacketNumber(c.len, c.largest, c.truncated), c.want);
  }
}

TEST(PacketNumberTest, LengthForHeader) {
  EXPECT_EQ(PacketNumberLengthForHeader(32767, kInvalidPacketNumber), 3);
  EXPECT_EQ(PacketNumberLengthForHeader(32766, kInvalidPacketNumber), 2);
  EXPECT_EQ(PacketNumberLengthForHeader(100, 50), 2);
  EXPECT_EQ(PacketNumberLengthForHeader(0, kInvalidPacketNumber), 2);
  EXPECT_EQ(PacketNumberLengthForHeader((1 << 23) + 10, 10), 4);
  EXPECT_EQ(PacketNumberLengthForHeader((1 << 23) + 10, 11), 3);
  // RFC 9000, Appendix A.2: 29519 outstanding packets need 16 bits.
  EXPECT_EQ(PacketNumberLengthForHeader(0xac5c02, 0xabe8b3), 2);
}

TEST(StreamIDTest, NumbersAndIDs) {
  struct Case {
    StreamType type;
    Perspective pers;
    int64_t first_id;
  };
  const Case cases[] = {
      {StreamType::kBidi, Perspective::kClient, 0},
      {StreamType::kBidi, Perspective::kServer, 1},
      {StreamType::kUni, Perspective::kClient, 2},
      {StreamType::kUni, Perspective::kServer, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_id);
    StreamID first = StreamNum{1}.StreamID(c.type, c.pers);
    EXPECT_EQ(first.value, c.first_id);
    EXPECT_EQ(first.Type(), c.type);
    EXPECT_EQ(first.InitiatedBy(), c.pers);
    EXPECT_EQ(first.StreamNum(), StreamNum{1});
    StreamID third = StreamNum{3}.StreamID(c.type, c.pers);
    EXPECT_EQ(third.value, c.first_id + 8);
    EXPECT_EQ(third.StreamNum(), StreamNum{3});
    EXPECT_EQ(StreamNum{0}.StreamID(c.type, c.pers), kInvalidStreamID);
  }
  EXPECT_EQ(StreamNum{2}.StreamID(StreamType::kBidi, Perspective::kClient), StreamID{4});
  EXPECT_EQ(StreamID{4}.StreamNum(), StreamNum{2});
  EXPECT_EQ(fmt::format("{}", StreamID{7}), "7");
}

}  // namespace
}  // namespace quic::protocol
