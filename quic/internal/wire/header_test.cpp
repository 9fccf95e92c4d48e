/*
 * Checks long header parsing and writing against each other and against bytes laid out by hand.
 * Round trips go from ExtendedHeader::Append through ParsePacket, which finds the packet's end, to
 * ParseExtended, which reads the packet number. RawLongHeader supplies input that does not depend
 * on Append, so a mistake shared by writer and parser can still be noticed. The failure tests
 * compare error messages and, where callers match on identity, the sentinel or the header carried
 * in the error. The tests share no state; each one builds its own buffers.
 */
#include "quic/internal/wire/header.h"

#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quic/internal/wire/extended_header.h"
#include "quic/quicvarint/io.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {
namespace {

using protocol::ConnectionID;
using protocol::kVersion1;
using protocol::kVersion2;
using protocol::PacketType;
using protocol::Version;

ConnectionID ID(std::initializer_list<uint8_t> b) {
  return protocol::ParseConnectionID(base::Bytes(b));
}

// A long header written byte by byte, independent of ExtendedHeader::Append.
base::Bytes RawLongHeader(uint8_t first, uint32_t version, base::Bytes dest, base::Bytes src) {
  // The result ends after the source ID, at 7 bytes plus both ID lengths. Token, Length or Retry
  // data are left to the caller, which lets a test cut or falsify them.
  base::Bytes b{first};
  base::AppendUint32(b, version);
  b.push_back(static_cast<uint8_t>(dest.size()));
  base::AppendBytes(b, dest);
  b.push_back(static_cast<uint8_t>(src.size()));
  base::AppendBytes(b, src);
  return b;
}

// `length` is stored as given and not checked against what a test appends later. It has to count
// the 2 packet-number bytes as well as the payload for ParsePacket to find the right end.
ExtendedHeader MakeHeader(PacketType type, Version v, protocol::ByteCount length) {
  ExtendedHeader h;
  h.Type = type;
  h.Version = v;
  h.DestConnectionID = ID({1, 2, 3, 4, 5, 6, 7, 8});
  h.SrcConnectionID = ID({9, 10, 11});
  h.Length = length;
  h.PacketNumber = 0x1337;
  h.PacketNumberLen = protocol::kPacketNumberLen2;
  return h;
}

// The first byte's type bits decide the type by version: version 2 shifts the table by one.
TEST(HeaderTest, TypeBitsDependOnVersion) {
  struct Case {
    uint8_t bits;
    Version version;
    PacketType want;
  };
  const Case cases[] = {
      {0b00, kVersion1, PacketType::kInitial},   {0b01, kVersion1, PacketType::k0RTT},
      {0b10, kVersion1, PacketType::kHandshake}, {0b11, kVersion1, PacketType::kRetry},
      {0b00, kVersion2, PacketType::kRetry},     {0b01, kVersion2, PacketType::kInitial},
      {0b10, kVersion2, PacketType::k0RTT},      {0b11, kVersion2, PacketType::kHandshake},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("bits {:#b} under {}", c.bits, c.version));
    // 0xc0 sets the long header bit and the fixed bit, and the shift puts the type into 0x30: bits
    // 0b10 give 0xe0.
    const auto first = static_cast<uint8_t>(0xc0 | (c.bits << 4));
    base::Bytes b = RawLongHeader(first, static_cast<uint32_t>(c.version), {1, 2}, {3});
    if (c.want == PacketType::kRetry) {
      base::AppendBytes(b, base::Bytes(20, 0xaa));  // 4-byte token, 16-byte tag
    } else {
      if (c.want == PacketType::kInitial) b.push_back(0);  // empty token
      b.push_back(0);                                      // Length 0
    }
    // Length 0 is enough here, since ParsePacket does not read the packet number; ParseExtended
    // would need its bytes.
    auto p = ParsePacket(b);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_EQ(p->Hdr.Type, c.want);
    EXPECT_EQ(LongHeaderTypeBits(c.want, c.version), c.bits);

    // The same table is now checked in the writing direction, through the first byte that Append
    // produces.
    ExtendedHeader h = MakeHeader(c.want, c.version, 0);
    base::Bytes written;
    ASSERT_TRUE(h.Append(written, c.version).has_value());
    EXPECT_EQ((written[0] >> 4) & 0x3, c.bits);
  }
  EXPECT_TRUE(Is0RTTPacket(RawLongHeader(0xe0, 0x6b3343cf, {}, {})));   // v2, bits 0b10
  EXPECT_FALSE(Is0RTTPacket(RawLongHeader(0xe0, 0x1, {}, {})));         // v1 Handshake
  EXPECT_TRUE(Is0RTTPacket(RawLongHeader(0xd0, 0x1, {}, {})));          // v1, bits 0b01
  EXPECT_FALSE(Is0RTTPacket(RawLongHeader(0xd0, 0xff00001d, {}, {})));  // other versions never
  // Four bytes end inside the version field, so the answer is false although the first byte has
  // the version 1 type bits of 0-RTT.
  EXPECT_FALSE(Is0RTTPacket(base::Bytes{0xd0, 0, 0, 0}));
}

// Every field survives Append, ParsePacket and ParseExtended, for each type and version, and
// GetLength predicts Append's size.
TEST(HeaderTest, AppendThenParseRoundTrips) {
  for (Version v : {kVersion1, kVersion2}) {
    for (PacketType type : {PacketType::kInitial, PacketType::k0RTT, PacketType::kHandshake}) {
      for (protocol::PacketNumberLen pn_len = 1; pn_len <= 4; ++pn_len) {
        SCOPED_TRACE(fmt::format("{} {} pn_len {}", v, type, pn_len));
        ExtendedHeader h = MakeHeader(type, v, 0);
        if (type == PacketType::kInitial) h.Token = {0xde, 0xad, 0xbe, 0xef};
        h.PacketNumberLen = pn_len;
        // Only the low pn_len bytes travel, so the number is cut to what can be read back: length
        // 2 keeps 0x0304. The bytes all differ, which exposes a wrong byte order. The shift needs
        // 64 bits, because length 4 shifts by 32.
        h.PacketNumber = 0x01020304 & ((int64_t{1} << (8 * pn_len)) - 1);
        h.Length = pn_len + 7;
        base::Bytes b;
        ASSERT_TRUE(h.Append(b, v).has_value());
        EXPECT_EQ(static_cast<protocol::ByteCount>(b.size()), h.GetLength(v));
        base::AppendBytes(b, base::Bytes(7, 0x55));  // payload

        auto p = ParsePacket(b);
        ASSERT_TRUE(p.has_value()) << p.error().Message();
        EXPECT_EQ(p->Rest.size(), 0u);
        // Header::ParsedLen stops after the Length field, while GetLength and the extended
        // header's ParsedLen also count the packet number.
        EXPECT_EQ(p->Hdr.ParsedLen(), h.GetLength(v) - pn_len);
        auto ext = p->Hdr.ParseExtended(b);
        ASSERT_TRUE(ext.has_value()) << ext.error().Message();
        EXPECT_EQ(ext->Type, type);
        EXPECT_EQ(ext->Version, v);
        EXPECT_EQ(ext->DestConnectionID, h.DestConnectionID);
        EXPECT_EQ(ext->SrcConnectionID, h.SrcConnectionID);
        EXPECT_EQ(ext->Token, h.Token);
        EXPECT_EQ(ext->Length, h.Length);
        EXPECT_EQ(ext->PacketNumber, h.PacketNumber);
        EXPECT_EQ(ext->PacketNumberLen, pn_len);
        EXPECT_EQ(ext->ParsedLen(), h.GetLength(v));
      }
    }
  }
}

TEST(HeaderTest, LengthFieldAlwaysTakesTwoBytes) {
  // 0, 5 and 63 would fit a one-byte integer, 64 is the first value that needs two, and 16383 is
  // the largest that two can hold. The fixed width keeps the header size independent of the
  // payload size.
  for (protocol::ByteCount length : {0, 5, 63, 64, 16383}) {
    ExtendedHeader h = MakeHeader(PacketType::kHandshake, kVersion1, length);
    base::Bytes b;
    ASSERT_TRUE(h.Append(b, kVersion1).has_value());
    // Length is the last field before the packet number, so it starts 2 + 2 bytes before the end.
    const size_t at = b.size() - 2 - h.PacketNumberLen;
    // The top bits 01 mark a two-byte integer and the other 14 bits hold the value: 64 is written
    // as 0x40 0x40.
    EXPECT_EQ(b[at] & 0xc0, 0x40) << length;
    EXPECT_EQ(((b[at] & 0x3f) << 8) | b[at + 1], length);
  }
}

TEST(HeaderTest, GetLengthOfInitialWithLargeToken) {
  ExtendedHeader h;
  h.Type = PacketType::kInitial;
  h.Version = kVersion1;
  h.DestConnectionID = ID({1, 2, 3, 4, 5, 6, 7, 8});
  h.SrcConnectionID = ID({8, 7, 6, 5, 4, 3, 2, 1});
  h.Token = base::Bytes(300, 0x42);
  h.PacketNumberLen = protocol::kPacketNumberLen4;
  h.Length = 1000;
  // First byte, version, and both IDs with their length bytes take 1 + 4 + 9 + 9 = 23. The token
  // length 300 is above 63 and takes 2 bytes, the token 300, Length 2 and the packet number 4,
  // which makes 331.
  EXPECT_EQ(h.GetLength(kVersion1), 331);
  base::Bytes b;
  ASSERT_TRUE(h.Append(b, kVersion1).has_value());
  EXPECT_EQ(b.size(), 331u);
}

TEST(HeaderTest, RetryCarriesTokenAndTag) {
  for (Version v : {kVersion1, kVersion2}) {
    ExtendedHeader h = MakeHeader(PacketType::kRetry, v, 0);
    h.Token = {'t', 'o', 'k', 'e', 'n'};
    // Append accepts length 0 for this type only because it writes no packet number; for a
    // Handshake the same value is an error.
    h.PacketNumberLen = 0;  // a Retry has no packet number
    base::Bytes b;
    ASSERT_TRUE(h.Append(b, v).has_value());
    EXPECT_EQ(b[0] & 0x0f, 0);
    const base::Bytes tag(16, 0x77);
    // ParsePacket takes the last 16 bytes as the tag and what lies between the source ID and the
    // tag as the token, so the five token bytes come back without it.
    base::AppendBytes(b, tag);
    auto p = ParsePacket(b);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_EQ(p->Hdr.Type, PacketType::kRetry);
    EXPECT_EQ(p->Hdr.Token, h.Token);
    // A Retry has no Length field to mark its end, so it takes up the rest of the datagram and
    // nothing can be coalesced after it.
    EXPECT_EQ(p->Hdr.ParsedLen(), static_cast<protocol::ByteCount>(b.size()));
    EXPECT_EQ(p->Packet.size(), b.size());
    EXPECT_TRUE(p->Rest.empty());
  }
}

TEST(HeaderTest, CoalescedPacketsSplitAtLength) {
  ExtendedHeader initial = MakeHeader(PacketType::kInitial, kVersion1, 2 + 30);
  ExtendedHeader handshake = MakeHeader(PacketType::kHandshake, kVersion1, 2 + 10);
  base::Bytes datagram;
  ASSERT_TRUE(initial.Append(datagram, kVersion1).has_value());
  base::AppendBytes(datagram, base::Bytes(30, 0x01));
  // This is the boundary that Length has to reproduce: the first header plus its 30 payload bytes.
  const size_t first_len = datagram.size();
  ASSERT_TRUE(handshake.Append(datagram, kVersion1).has_value());
  base::AppendBytes(datagram, base::Bytes(10, 0x02));

  // The datagram is complete before parsing starts, because Packet and Rest point into it and a
  // later append could move its storage.
  auto first = ParsePacket(datagram);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Hdr.Type, PacketType::kInitial);
  EXPECT_EQ(first->Packet.size(), first_len);
  ASSERT_EQ(first->Rest.size(), datagram.size() - first_len);
  EXPECT_EQ(first->Rest[0], datagram[first_len]);

  auto second = ParsePacket(first->Rest);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(second->Hdr.Type, PacketType::kHandshake);
  EXPECT_TRUE(second->Rest.empty());
}

TEST(HeaderTest, ParsePacketRefusesMalformedHeaders) {
  const base::Bytes ids8(8, 0x11);
  // Takes its first argument by value and returns the extended copy, so the case table can be
  // written as plain expressions.
  auto with = [](base::Bytes b, const base::Bytes& tail) {
    base::AppendBytes(b, tail);
    return b;
  };
  struct Case {
    const char* name;
    base::Bytes in;
    // Set where the failure has an identity to match; the other cases are told apart by their text
    // alone.
    std::optional<base::Error> sentinel;
    const char* text;
  };
  // Two kinds of cut integer give different errors. With no byte left, as in "Length missing", the
  // result is ErrEOF. In "token length cut" the byte 0x40 announces a two-byte integer whose
  // second byte is absent, which gives the integer parser's ErrUnexpectedEOF. In "Retry without
  // token" the 16 bytes are just enough for the tag, so no token remains.
  const Case cases[] = {
      {"empty", {}, std::nullopt, "not a long header packet"},
      {"short header", {0x40, 1, 2, 3, 4, 5}, std::nullopt, "not a long header packet"},
      {"cut in version", {0xc0, 0, 0, 0}, quicvarint::ErrEOF(), "EOF"},
      {"fixed bit clear", RawLongHeader(0x80, 1, ids8, ids8), std::nullopt, "not a QUIC packet"},
      {"destination ID of 21 bytes", RawLongHeader(0xc0, 1, base::Bytes(21, 1), {}), std::nullopt,
       "invalid Connection ID length"},
      {"source ID of 21 bytes", RawLongHeader(0xc0, 1, {}, base::Bytes(21, 1)), std::nullopt,
       "invalid Connection ID length"},
      {"destination ID cut", {0xc0, 0, 0, 0, 1, 8, 1, 2, 3}, quicvarint::ErrEOF(), "EOF"},
      {"unsupported version", RawLongHeader(0xc0, 0x0a0a0a0a, ids8, ids8), ErrUnsupportedVersion(),
       "unsupported version"},
      {"token longer than the rest", with(RawLongHeader(0xc0, 1, ids8, ids8), {0x05, 1, 2}),
       quicvarint::ErrEOF(), "EOF"},
      {"token length cut", with(RawLongHeader(0xc0, 1, ids8, ids8), {0x40}),
       quicvarint::ErrUnexpectedEOF(), "unexpected EOF"},
      {"Length missing", RawLongHeader(0xe0, 1, ids8, ids8), quicvarint::ErrEOF(), "EOF"},
      {"payload shorter than Length", with(RawLongHeader(0xe0, 1, ids8, ids8), {0x0a, 1, 2, 3}),
       std::nullopt, "packet length (3 bytes) is smaller than the expected length (10 bytes)"},
      {"Retry without token", with(RawLongHeader(0xf0, 1, ids8, ids8), base::Bytes(16)),
       quicvarint::ErrEOF(), "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParsePacket(c.in);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Message(), c.text);
    if (c.sentinel) {
      EXPECT_TRUE(p.error().Is(*c.sentinel));
    }
  }
}

// The server answers an unknown version from the partial header alone.
TEST(HeaderTest, UnsupportedVersionKeepsConnectionIDs) {
  base::Bytes b = RawLongHeader(0xc3, 0x0a0a0a0a, {1, 2, 3, 4, 5, 6, 7, 8}, {9, 9});
  // What follows the IDs has no known layout in this version, so these bytes must not change the
  // result.
  base::AppendBytes(b, base::Bytes(50, 0));
  auto p = ParsePacket(b);
  ASSERT_FALSE(p.has_value());
  ASSERT_TRUE(p.error().Is(ErrUnsupportedVersion()));
  // As gives the payload by type, and the null check has to come first because an error may carry
  // no Header.
  const Header* partial = p.error().As<Header>();
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->Version, Version{0x0a0a0a0a});
  EXPECT_EQ(partial->DestConnectionID, ID({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(partial->SrcConnectionID, ID({9, 9}));
}

TEST(HeaderTest, ParseExtendedReportsReservedBitsWithTheHeader) {
  // Length 2 covers just the packet number, so the written header is already a complete packet
  // with an empty payload.
  ExtendedHeader h = MakeHeader(PacketType::kHandshake, kVersion1, 2);
  base::Bytes b;
  ASSERT_TRUE(h.Append(b, kVersion1).has_value());
  auto p = ParsePacket(b);
  ASSERT_TRUE(p.has_value()) << p.error().Message();

  // The bits are set after ParsePacket, as happens on receipt, where removing header protection
  // changes the first byte between the two parsing steps. ParseExtended therefore has to look at
  // the first byte of `data` again.
  b[0] |= 0x0c;
  auto ext = p->Hdr.ParseExtended(b);
  ASSERT_FALSE(ext.has_value());
  EXPECT_TRUE(ext.error().Is(ErrInvalidReservedBits()));
  EXPECT_EQ(ext.error().Message(), "invalid reserved bits");
  const ExtendedHeader* got = ext.error().As<ExtendedHeader>();
  ASSERT_NE(got, nullptr);
  // The packet number and the parsed length have to be filled in despite the error, since the
  // caller needs both to decrypt the packet.
  EXPECT_EQ(got->PacketNumber, 0x1337);
  EXPECT_EQ(got->ParsedLen(), static_cast<protocol::ByteCount>(b.size()));

  // The unprotected first byte announces 4 packet-number bytes, but only 2 follow.
  b[0] = (b[0] & ~0x0c) | 0x03;
  // The same Header serves again: ParseExtended is const and takes the packet number length from
  // the bytes it is given.
  auto cut = p->Hdr.ParseExtended(b);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().Is(quicvarint::ErrEOF()));
}

TEST(HeaderTest, ParseConnectionID) {
  struct Case {
    const char* name;
    base::Bytes in;
    // Matters for short headers alone, which do not state the ID's length. A long header carries
    // its own, so 0 here still yields a three-byte ID.
    int short_len;
    // Empty when the parse has to fail, in which case `error` holds the expected text; otherwise
    // `error` is null and is not read.
    std::optional<ConnectionID> want;
    const char* error;
  };
  // A short header needs one byte plus the ID: with length 4, six bytes leave one over, while the
  // four bytes of the last case are one too few.
  const Case cases[] = {
      {"empty", {}, 4, std::nullopt, "EOF"},
      {"long header", RawLongHeader(0xc0, 1, {1, 2, 3}, {4}), 0, ID({1, 2, 3}), nullptr},
      {"long header, ID of 21 bytes", RawLongHeader(0xc0, 1, base::Bytes(21, 1), {}), 0,
       std::nullopt, "invalid Connection ID length"},
      {"long header cut before the length", {0xc0, 0, 0, 0, 1}, 0, std::nullopt, "EOF"},
      {"long header cut in the ID", {0xc0, 0, 0, 0, 1, 4, 1, 2}, 0, std::nullopt, "EOF"},
      {"short header", {0x40, 1, 2, 3, 4, 5}, 4, ID({1, 2, 3, 4}), nullptr},
      {"short header cut", {0x40, 1, 2, 3}, 4, std::nullopt, "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseConnectionID(c.in, c.short_len);
    if (!c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, *c.want);
  }
}

TEST(HeaderTest, FirstLookAtADatagram) {
  // The long header bit and version 0 decide this; the fixed bit is clear here and makes no
  // difference.
  EXPECT_TRUE(IsVersionNegotiationPacket(RawLongHeader(0x80, 0, {}, {})));
  EXPECT_FALSE(IsVersionNegotiationPacket(RawLongHeader(0xc0, 1, {}, {})));
  EXPECT_FALSE(IsVersionNegotiationPacket(base::Bytes{0x00, 0, 0, 0, 0}));  // short header
  // Too short to hold a version, so the zeros that are present must not count as version 0.
  EXPECT_FALSE(IsVersionNegotiationPacket(base::Bytes{0x80, 0, 0, 0}));

  auto v = ParseVersion(RawLongHeader(0xc0, 0x6b3343cf, {}, {}));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, kVersion2);
  EXPECT_TRUE(ParseVersion(base::Bytes{0xc0, 0, 0, 1}).error().Is(quicvarint::ErrEOF()));

  // 30 bytes are beyond the limit of 20 that ParsePacket enforces, yet this parser has to accept
  // them.
  auto ids = ParseArbitraryLenConnectionIDs(RawLongHeader(0x80, 0, base::Bytes(30, 1), {2, 2}));
  ASSERT_TRUE(ids.has_value());
  // The 7 are the first byte, the four version bytes and the two length bytes.
  EXPECT_EQ(ids->BytesParsed, 7u + 30 + 2);
  EXPECT_EQ(ids->Dest.Len(), 30);
  EXPECT_EQ(ids->Src.Bytes(), (base::Bytes{2, 2}));
  // The destination ID is complete here, but the source ID's length byte is absent.
  auto cut = ParseArbitraryLenConnectionIDs(base::Bytes{0x80, 0, 0, 0, 0, 2, 1, 1});
  EXPECT_TRUE(cut.error().Is(quicvarint::ErrEOF()));
}

TEST(HeaderTest, PacketNumberLengthOutsideOneToFourFails) {
  // The nearest values on either side of the valid range.
  for (protocol::PacketNumberLen len : {0, 5}) {
    // The byte already in the buffer shows whether a failed write leaves something behind or
    // removes what was there before.
    base::Bytes b{0xff};
    auto appended = appendPacketNumber(b, 1, len);
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error().Message(), fmt::format("invalid packet number length: {}", len));
    // Eight bytes are more than either length asks for, so the failure can only come from the
    // length itself and not from short input.
    auto read = readPacketNumber(base::Bytes(8, 1), len);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().Message(), appended.error().Message());

    ExtendedHeader h = MakeHeader(PacketType::kHandshake, kVersion1, 0);
    h.PacketNumberLen = len;
    // Append writes into a buffer that may already hold other packets, so on failure the caller
    // has to find it unchanged.
    ASSERT_FALSE(h.Append(b, kVersion1).has_value());
    EXPECT_EQ(b, base::Bytes{0xff});  // nothing of the aborted header is left behind
  }
}

TEST(HeaderTest, LogWritesOneLine) {
  ExtendedHeader h = MakeHeader(PacketType::kInitial, kVersion1, 20);
  h.Token = {0xab, 0xcd};
  // The capture has to begin before Log runs, since it collects only what is written to stderr
  // afterwards.
  testing::internal::CaptureStderr();
  h.Log(utils::Logger(utils::LogLevel::kDebug));
  // The packet number is printed in decimal, 0x1337 being 4919, while IDs and token are in
  // hexadecimal. The substring match leaves room for a prefix before the tab.
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::HasSubstr("\tLong Header{Type: Initial, DestConnectionID: 0102030405060708, "
                                 "SrcConnectionID: 090a0b, Token: 0xabcd, PacketNumber: 4919, "
                                 "PacketNumberLen: 2, Length: 20, Version: v1}\n"));
}

}  // namespace
}  // namespace quic::wire
