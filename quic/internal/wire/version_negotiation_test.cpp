/*
 * Tests Version Negotiation packets by composing them, parsing them back and comparing IDs and
 * versions. One test takes the IDs from a packet that ParsePacket has refused, the way a server
 * answers an unknown version. The last one feeds the parser hand-written packets with bad ends.
 */
#include "quic/internal/wire/version_negotiation.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "quic/internal/wire/header.h"

namespace quic::wire {
namespace {

using protocol::ArbitraryLenConnectionID;
using protocol::Version;

// Looks at the low half of each byte only: 0x1a2a3a4a is reserved, 0x00000001 is not.
bool IsReserved(Version v) { return (static_cast<uint32_t>(v) & 0x0f0f0f0f) == 0x0a0a0a0a; }

TEST(VersionNegotiationTest, ComposedPacketListsVersionsAndOneReserved) {
  const ArbitraryLenConnectionID dest(base::Bytes(25, 0xd));  // beyond 20 bytes is fine here
  const ArbitraryLenConnectionID src(base::Bytes{1, 2, 3});
  const Version ours[] = {protocol::kVersion1, protocol::kVersion2};
  for (int i = 0; i < 16; ++i) {  // the first byte and the reserved version's place are random
    const base::Bytes b = ComposeVersionNegotiation(dest, src, ours);
    // 7 fixed bytes, the two IDs and three versions of 4 bytes, 47 in all; the third version is
    // the reserved one.
    ASSERT_EQ(b.size(), 7u + 25 + 3 + 3 * 4);
    EXPECT_EQ(b[0] & 0xc0, 0xc0);
    EXPECT_EQ(base::LoadUint32(base::ByteSpan(b).subspan(1, 4)), 0u);
    ASSERT_TRUE(IsVersionNegotiationPacket(b));

    auto p = ParseVersionNegotiationPacket(b);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_EQ(p->Dest, dest);
    EXPECT_EQ(p->Src, src);
    ASSERT_EQ(p->Versions.size(), 3u);
    EXPECT_EQ(std::ranges::count_if(p->Versions, IsReserved), 1);
    std::vector<Version> without_reserved;
    std::ranges::remove_copy_if(p->Versions, std::back_inserter(without_reserved), IsReserved);
    // With the reserved version taken out, ours must remain in the order they were passed.
    EXPECT_EQ(without_reserved, (std::vector<Version>{protocol::kVersion1, protocol::kVersion2}));
  }
}

// The server's answer to a header of an unknown version swaps the client's IDs.
TEST(VersionNegotiationTest, AnswersUnsupportedVersionFromPartialHeader) {
  // First byte, version 0x0a0a0a0a, a 4-byte destination ID of ones and a 2-byte source ID of
  // twos. The different lengths make a missing swap visible.
  base::Bytes initial{0xc0, 0x0a, 0x0a, 0x0a, 0x0a, 4, 1, 1, 1, 1, 2, 2, 2};
  initial.resize(1200);
  auto parsed = ParsePacket(initial);
  ASSERT_FALSE(parsed.has_value());
  // The error itself carries the header read so far, which is where the reply gets its IDs.
  const Header* h = parsed.error().As<Header>();
  ASSERT_NE(h, nullptr);
  const Version ours[] = {protocol::kVersion1};
  const base::Bytes vn =
      ComposeVersionNegotiation(ArbitraryLenConnectionID(h->SrcConnectionID.Span()),
                                ArbitraryLenConnectionID(h->DestConnectionID.Span()), ours);
  auto p = ParseVersionNegotiationPacket(vn);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->Dest.Bytes(), (base::Bytes{2, 2}));
  EXPECT_EQ(p->Src.Bytes(), (base::Bytes{1, 1, 1, 1}));
}

TEST(VersionNegotiationTest, ParseRefusesBadVersionLists) {
  // Complete up to the version list, with one-byte IDs aa and bb.
  const base::Bytes header{0x80, 0, 0, 0, 0, 1, 0xaa, 1, 0xbb};
  struct Case {
    const char* name;
    base::Bytes list;
    const char* error;
  };
  const Case cases[] = {
      {"no list", {}, "Version Negotiation packet has empty version list"},
      {"6 bytes",
       {0, 0, 0, 1, 0, 0},
       "Version Negotiation packet has a version list with an invalid length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Bytes b = header;
    base::AppendBytes(b, c.list);
    auto p = ParseVersionNegotiationPacket(b);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Message(), c.error);
  }
  // The destination ID claims 5 bytes but one is left, so the ID parser's own error comes through
  // unchanged.
  auto cut = ParseVersionNegotiationPacket(base::Bytes{0x80, 0, 0, 0, 0, 5, 1});
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Message(), "EOF");
}

}  // namespace
}  // namespace quic::wire
