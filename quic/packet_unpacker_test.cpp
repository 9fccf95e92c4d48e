/*
 * Seals packets with the client's keys, opens them with a packetUnpacker on the server's, and
 * checks the result or the exact error. The two packet builders write a header, append the payload
 * and protect the whole, so a test can set header bits before sealing, where they are
 * authenticated, or damage bytes afterwards, where they are not. The error tests also pin down the
 * order of the checks: size and fixed bit come before decryption, reserved bits and empty payload
 * count only after it.
 */
#include "quic/packet_unpacker.h"

#include <gtest/gtest.h>

#include "base/testing/hex.h"
#include "quic/internal/handshake/crypto_errors.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/short_header.h"
#include "quic/testing/fake_crypto_setup.h"
#include "quic/testing/protect.h"

namespace quic {
namespace {

using protocol::EncryptionLevel;
using protocol::PacketType;

const protocol::ConnectionID kConnID =
    protocol::ParseConnectionID(base::testing::FromHex("8394c8f03e515708"));
constexpr int kConnIDLen = 8;

// The client half of pair_ only seals and the server half only opens, so each packet crosses from
// one set of keys to the other.
class PacketUnpackerTest : public ::testing::Test {
 protected:
  // A long-header packet from the client; `reserved` is ORed into the first byte before sealing.
  base::Bytes LongHeaderPacket(PacketType type, protocol::PacketNumber pn,
                               protocol::PacketNumberLen pn_len, const base::Bytes& payload,
                               uint8_t reserved = 0) {
    wire::ExtendedHeader hdr;
    hdr.Type = type;
    hdr.Version = protocol::kVersion1;
    hdr.DestConnectionID = kConnID;
    hdr.SrcConnectionID = protocol::ParseConnectionID(base::testing::FromHex("0102030405"));
    hdr.PacketNumber = pn;
    hdr.PacketNumberLen = pn_len;
    // Length counts what follows it: packet number, payload and the 16-byte tag. A 2-byte number
    // and 20 bytes of payload give 38. It has to be final here, since the header is authenticated
    // along with the payload.
    hdr.Length = pn_len + static_cast<int64_t>(payload.size()) + 16;
    base::Bytes b;
    EXPECT_TRUE(hdr.Append(b, protocol::kVersion1).has_value());
    // Set before sealing, so the tag covers the changed byte and the packet stays authentic.
    b[0] |= reserved;
    const size_t hdr_len = b.size();
    base::AppendBytes(b, payload);
    // Any type other than Initial and Handshake gets the 0-RTT sealer.
    handshake::LongHeaderSealer* sealer =
        type == PacketType::kInitial     ? *pair_.client->GetInitialSealer()
        : type == PacketType::kHandshake ? *pair_.client->GetHandshakeSealer()
                                         : *pair_.client->Get0RTTSealer();
    // The packet number is the last header field, so it starts pn_len bytes before the payload.
    testing::ProtectPacket(*sealer, b, hdr_len - pn_len, hdr_len, pn);
    return b;
  }

  base::Bytes ShortHeaderPacket(protocol::PacketNumber pn, protocol::PacketNumberLen pn_len,
                                const base::Bytes& payload, uint8_t first_byte_bits = 0) {
    base::Bytes b;
    EXPECT_TRUE(
        wire::AppendShortHeader(b, kConnID, pn, pn_len, protocol::KeyPhaseBit::kZero).has_value());
    b[0] |= first_byte_bits;
    const size_t hdr_len = b.size();
    base::AppendBytes(b, payload);
    // The packet number follows the first byte and the 8-byte connection ID, at offset 9, which
    // equals hdr_len - pn_len.
    testing::ProtectPacket(**pair_.client->Get1RTTSealer(), b, 1 + kConnIDLen, hdr_len, pn);
    return b;
  }

  // Parses the plain part of the header, then unpacks just the bytes of that packet. The payload
  // returned is a view into `b`, so `b` has to outlive the result.
  base::Result<unpackedPacket> UnpackLong(base::Bytes& b) {
    auto parsed = wire::ParsePacket(b);
    EXPECT_TRUE(parsed.has_value());
    const size_t len = parsed->Packet.size();
    return unpacker_.UnpackLongHeader(parsed->Hdr, std::span(b).first(len));
  }

  // Declared before unpacker_, whose initializer dereferences pair_.server.
  testing::CryptoPair pair_ = testing::MakeCryptoPair(kConnID);
  packetUnpacker unpacker_{*pair_.server, kConnIDLen};
};

// Every packet-number length: the bytes behind a short packet number are masked again before
// decryption, else the AEAD would reject the packet.
TEST_F(PacketUnpackerTest, LongHeaderRoundTripsAtEveryLevelAndPacketNumberLength) {
  const base::Bytes payload(30, 0x01);  // PING frames
  for (auto [type, level] : {std::pair{PacketType::kInitial, EncryptionLevel::kInitial},
                             {PacketType::kHandshake, EncryptionLevel::kHandshake},
                             {PacketType::k0RTT, EncryptionLevel::k0RTT}}) {
    for (protocol::PacketNumberLen pn_len = 1; pn_len <= 4; ++pn_len) {
      SCOPED_TRACE(protocol::String(type) + " pn_len " + std::to_string(pn_len));
      base::Bytes b = LongHeaderPacket(type, 7, pn_len, payload);
      auto p = UnpackLong(b);
      ASSERT_TRUE(p.has_value()) << p.error().Message();
      EXPECT_EQ(p->encryptionLevel, level);
      EXPECT_EQ(p->hdr.PacketNumber, 7);
      EXPECT_EQ(p->hdr.PacketNumberLen, pn_len);
      EXPECT_EQ(base::Bytes(p->data.begin(), p->data.end()), payload);
      // Once unpacked, ParsedLen() includes the packet number, so the payload starts right there
      // in the caller's buffer.
      EXPECT_EQ(p->data.data(), b.data() + p->hdr.ParsedLen()) << "decrypted in place";
    }
  }
}

TEST_F(PacketUnpackerTest, ShortHeaderRoundTripsAtEveryPacketNumberLength) {
  for (protocol::PacketNumberLen pn_len = 1; pn_len <= 4; ++pn_len) {
    SCOPED_TRACE(pn_len);
    const base::Bytes payload(5, 0x01);
    // The number sent equals its length, so each round expects a different value and a leftover
    // from the round before would show.
    base::Bytes b = ShortHeaderPacket(pn_len, pn_len, payload);
    auto p = unpacker_.UnpackShortHeader(base::Time(), b);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_EQ(p->pn, pn_len);
    EXPECT_EQ(p->pnLen, pn_len);
    EXPECT_EQ(p->keyPhase, protocol::KeyPhaseBit::kZero);
    EXPECT_EQ(base::Bytes(p->data.begin(), p->data.end()), payload);
  }
}

TEST_F(PacketUnpackerTest, ShortHeaderSizeCheck) {
  // 1 + 8 + 20 bytes: a 1-byte packet number, 3 payload bytes and the 16-byte tag.
  base::Bytes exact = ShortHeaderPacket(1, 1, base::Bytes(3, 0x01));
  ASSERT_EQ(exact.size(), 1u + kConnIDLen + 20);
  EXPECT_TRUE(unpacker_.UnpackShortHeader(base::Time(), exact).has_value());

  // One byte less leaves 19 after the 9 bytes of first byte and connection ID. The call above has
  // already decrypted this buffer, which does not matter, as the length is checked first.
  auto r = unpacker_.UnpackShortHeader(base::Time(), std::span(exact).first(exact.size() - 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().As<headerParseError>(), nullptr);
  EXPECT_EQ(r.error().Message(),
            "packet too small, expected at least 20 bytes after the header, got 19");
}

TEST_F(PacketUnpackerTest, LongHeaderSizeCheck) {
  base::Bytes b = LongHeaderPacket(PacketType::kHandshake, 1, 1, base::Bytes(3, 0x01));
  auto parsed = wire::ParsePacket(b);
  ASSERT_TRUE(parsed.has_value());
  // ParsePacket stops before the protected packet number, so ParsedLen() is the packet number's
  // offset here. The full packet has 1 + 3 + 16 = 20 bytes from there, and the call below gets 19.
  const auto pn_offset = static_cast<size_t>(parsed->Hdr.ParsedLen());
  auto r = unpacker_.UnpackLongHeader(parsed->Hdr, std::span(b).first(pn_offset + 19));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().As<headerParseError>(), nullptr);
  // The wording differs from the short-header message, so the two texts cannot be shared.
  EXPECT_EQ(r.error().Message(),
            "Packet too small. Expected at least 20 bytes after the header, got 19");
}

TEST_F(PacketUnpackerTest, FixedBitClearIsAHeaderParseError) {
  base::Bytes b = ShortHeaderPacket(1, 2, base::Bytes(20, 0x01));
  // Header protection masks only the low five bits of a short header's first byte. The fixed bit,
  // 0x40, is therefore readable without keys and can be cleared after sealing.
  b[0] &= ~0x40;
  auto r = unpacker_.UnpackShortHeader(base::Time(), b);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().As<headerParseError>(), nullptr);
  EXPECT_EQ(r.error().Message(), "not a QUIC packet");
}

// Reserved bits only close the connection when the packet is authentic.
TEST_F(PacketUnpackerTest, ReservedBitsAfterDecryption) {
  // Crosses both header forms with a good and a broken tag, since the same reserved bits must lead
  // to different errors.
  struct Case {
    const char* name;
    bool long_header;
    bool corrupt_tag;
  };
  for (const Case& c :
       {Case{"long, valid tag", true, false}, Case{"long, bad tag", true, true},
        Case{"short, valid tag", false, false}, Case{"short, bad tag", false, true}}) {
    SCOPED_TRACE(c.name);
    // The reserved bits sit at 0x0c in a long header and at 0x18 in a short one.
    base::Bytes b = c.long_header
                        ? LongHeaderPacket(PacketType::kInitial, 3, 2, base::Bytes(20, 1), 0x0c)
                        : ShortHeaderPacket(3, 2, base::Bytes(20, 1), 0x18);
    // Only the tag is hit. From the packet number's offset the packet has 2 + 20 + 16 = 38 bytes
    // and the header protection sample covers bytes 4 to 19, so the header still unmasks correctly
    // and the reserved bits are seen as set.
    if (c.corrupt_tag) b.back() ^= 0xff;
    // The two operations return different result types, so only the error is carried out of the
    // branches to the shared checks.
    base::Error err("unset");
    if (c.long_header) {
      auto r = UnpackLong(b);
      ASSERT_FALSE(r.has_value());
      err = r.error();
    } else {
      auto r = unpacker_.UnpackShortHeader(base::Time(), b);
      ASSERT_FALSE(r.has_value());
      err = r.error();
    }
    if (c.corrupt_tag) {
      EXPECT_TRUE(err.Is(handshake::ErrDecryptionFailed())) << err.Message();
      continue;
    }
    const auto* te = err.As<qerr::TransportError>();
    ASSERT_NE(te, nullptr) << err.Message();
    EXPECT_EQ(te->ErrorCode, qerr::TransportErrorCode::kProtocolViolation);
    EXPECT_EQ(te->ErrorMessage, "invalid reserved bits");
    // The same error has to answer to both: the transport error that closes the connection and the
    // wire error that caused it.
    EXPECT_TRUE(err.Is(wire::ErrInvalidReservedBits()));
  }
}

TEST_F(PacketUnpackerTest, EmptyPayloadIsAProtocolViolation) {
  // A 4-byte packet number and the 16-byte tag make exactly the 20 bytes required, so the size
  // check passes and the empty payload itself is what gets reported. A shorter number would fail
  // earlier, with a headerParseError.
  base::Bytes long_b = LongHeaderPacket(PacketType::kHandshake, 1, 4, {});
  auto long_r = UnpackLong(long_b);
  base::Bytes short_b = ShortHeaderPacket(1, 4, {});
  auto short_r = unpacker_.UnpackShortHeader(base::Time(), short_b);
  for (const base::Error& err : {long_r.error(), short_r.error()}) {
    const auto* te = err.As<qerr::TransportError>();
    ASSERT_NE(te, nullptr) << err.Message();
    EXPECT_EQ(te->ErrorCode, qerr::TransportErrorCode::kProtocolViolation);
    EXPECT_EQ(te->ErrorMessage, "empty packet");
  }
}

TEST_F(PacketUnpackerTest, MissingKeysLeaveTheBufferUntouched) {
  base::Bytes long_b = LongHeaderPacket(PacketType::kHandshake, 1, 2, base::Bytes(20, 1));
  base::Bytes short_b = ShortHeaderPacket(1, 2, base::Bytes(20, 1));
  const base::Bytes long_copy = long_b, short_copy = short_b;
  // A different error per level shows that each one is passed on as it is, so the caller can tell
  // a packet worth keeping from one to drop.
  pair_.server->SetKeyError(EncryptionLevel::kHandshake, handshake::ErrKeysNotYetAvailable());
  pair_.server->SetKeyError(EncryptionLevel::k1RTT, handshake::ErrKeysDropped());

  auto long_r = UnpackLong(long_b);
  ASSERT_FALSE(long_r.has_value());
  EXPECT_TRUE(long_r.error().Is(handshake::ErrKeysNotYetAvailable()));
  // Unpacking works in place, so a header unmasked before the keys were found missing would be
  // masked wrongly again on the retry.
  EXPECT_EQ(long_b, long_copy);
  auto short_r = unpacker_.UnpackShortHeader(base::Time(), short_b);
  ASSERT_FALSE(short_r.has_value());
  EXPECT_TRUE(short_r.error().Is(handshake::ErrKeysDropped()));
  EXPECT_EQ(short_b, short_copy);

  // Kept and retried once the keys are there.
  pair_.server =
      std::make_unique<testing::FakeCryptoSetup>(kConnID, protocol::Perspective::kServer);
  // The fixture's unpacker_ was built on the server object that the assignment above destroyed, so
  // the retry needs one built on the replacement.
  packetUnpacker unpacker(*pair_.server, kConnIDLen);
  auto parsed = wire::ParsePacket(long_b);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(unpacker.UnpackLongHeader(parsed->Hdr, long_b).has_value());
}

TEST_F(PacketUnpackerTest, RetryIsAnUnknownPacketType) {
  // Filled in by hand with nothing but the type, as the type alone has to decide the outcome. A
  // Retry packet has no packet number and belongs to no encryption level.
  wire::Header hdr;
  hdr.Type = PacketType::kRetry;
  base::Bytes b(40);
  auto r = unpacker_.UnpackLongHeader(hdr, b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unknown packet type: Retry");
}

}  // namespace
}  // namespace quic
