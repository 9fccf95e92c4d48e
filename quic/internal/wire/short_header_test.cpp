/*
 * Checks the short header by writing it and reading it back for both key phases and all four
 * packet-number lengths, then by feeding the parser input it must refuse. Two further tests pin
 * down the failure behaviour that callers can build on: the header attached to a reserved-bits
 * error, and an untouched buffer after a failed append.
 */
#include "quic/internal/wire/short_header.h"

#include <gtest/gtest.h>

#include "quic/internal/wire/header.h"
#include "quic/quicvarint/io.h"

namespace quic::wire {
namespace {

using protocol::KeyPhaseBit;

const protocol::ConnectionID kConnID = protocol::ParseConnectionID(base::Bytes{1, 2, 3, 4, 5});

TEST(ShortHeaderTest, AppendThenParseRoundTrips) {
  for (KeyPhaseBit phase : {KeyPhaseBit::kZero, KeyPhaseBit::kOne}) {
    for (protocol::PacketNumberLen pn_len = 1; pn_len <= 4; ++pn_len) {
      SCOPED_TRACE(fmt::format("{} pn_len {}", phase, pn_len));
      // Keeps the low pn_len bytes, so the value fits the field: for pn_len 2 the mask is 0xffff
      // and pn is 0xc3d4.
      const protocol::PacketNumber pn = 0xa1b2c3d4 & ((int64_t{1} << (8 * pn_len)) - 1);
      base::Bytes b;
      ASSERT_TRUE(AppendShortHeader(b, kConnID, pn, pn_len, phase).has_value());
      EXPECT_EQ(static_cast<protocol::ByteCount>(b.size()), ShortHeaderLen(kConnID, pn_len));
      EXPECT_EQ(b[0] & 0xc0, 0x40);
      // One byte after the header shows that HeaderLen stops at the packet number instead of
      // covering all of the data.
      b.push_back(0x99);  // payload

      auto h = ParseShortHeader(b, kConnID.Len());
      ASSERT_TRUE(h.has_value()) << h.error().Message();
      EXPECT_EQ(h->HeaderLen, b.size() - 1);
      EXPECT_EQ(h->PacketNumber, pn);
      EXPECT_EQ(h->PacketNumberLen, pn_len);
      EXPECT_EQ(h->KeyPhase, phase);
      auto id = ParseConnectionID(b, kConnID.Len());
      ASSERT_TRUE(id.has_value());
      EXPECT_EQ(*id, kConnID);
    }
  }
}

TEST(ShortHeaderTest, ReservedBitsStillYieldThePacketNumber) {
  base::Bytes b;
  ASSERT_TRUE(AppendShortHeader(b, kConnID, 0x42, 1, KeyPhaseBit::kOne).has_value());
  // Sets both reserved bits after writing, since AppendShortHeader leaves them zero.
  b[0] |= 0x18;
  auto h = ParseShortHeader(b, kConnID.Len());
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(h.error().Is(ErrInvalidReservedBits()));
  const ShortHeader* got = h.error().As<ShortHeader>();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->PacketNumber, 0x42);
  EXPECT_EQ(got->KeyPhase, KeyPhaseBit::kOne);
}

TEST(ShortHeaderTest, ParseRefusesWhatIsNoShortHeader) {
  struct Case {
    const char* name;
    base::Bytes in;
    const char* error;
  };
  // With a 5-byte ID the packet number starts at index 6. The fourth case has just 4 bytes, so it
  // ends before that; in the last one 0x43 announces 4 packet-number bytes and 3 follow.
  const Case cases[] = {
      {"empty", {}, "EOF"},
      {"long header", {0xc0, 0, 0, 0, 1}, "not a short header packet"},
      {"fixed bit clear", {0x00, 1, 2, 3, 4, 5, 6}, "not a QUIC packet"},
      {"cut in the connection ID", {0x40, 1, 2, 3}, "EOF"},
      {"cut in the packet number", {0x43, 1, 2, 3, 4, 5, 0xaa, 0xbb, 0xcc}, "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = ParseShortHeader(c.in, kConnID.Len());
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().Message(), c.error);
  }
}

TEST(ShortHeaderTest, BadPacketNumberLengthWritesNothing) {
  // The byte already in the buffer shows that a failure cuts back to the old size and does not
  // empty the buffer.
  base::Bytes b{0xee};
  auto appended = AppendShortHeader(b, kConnID, 1, 5, KeyPhaseBit::kZero);
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().Message(), "invalid packet number length: 5");
  EXPECT_EQ(b, base::Bytes{0xee});
}

}  // namespace
}  // namespace quic::wire
