/*
 * Checks the capsule format byte by byte, in both directions. One test writes two capsules to
 * memory and parses them back, one cuts the data at different points to tell a clean end from an
 * unexpected one, and one makes each of the two writes fail in turn.
 */
#include "quic/http3/capsule.h"

#include <gtest/gtest.h>

#include <array>

#include "base/testing/assert_ok.h"
#include "base/testing/hex.h"
#include "quic/http3/testing/byte_source.h"

namespace quic::http3 {
namespace {

using base::testing::FromHex;
using testing::ByteSink;
using testing::ByteSource;

// Everything the value reader gives, and the error it stopped with.
std::pair<base::Bytes, base::Error> drain(quicvarint::Source& value) {
  base::Bytes got;
  // Smaller than the three-byte value used below, so the value reader has to keep its remaining
  // length across calls.
  std::array<uint8_t, 2> buf{};
  for (;;) {
    auto n = value.Read(buf);
    if (!n) return {got, n.error()};
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

TEST(Http3CapsuleTest, WriteThenParseTwoCapsules) {
  ByteSink sink;
  ASSERT_OK(WriteCapsule(sink, 0x00, FromHex("aabbcc")));
  ASSERT_OK(WriteCapsule(sink, 0x190b4d3b, {}));
  // 00 is the type, 03 the length, then the value. 990b4d3b is 0x190b4d3b as a four-byte varint,
  // its top two bits set to 10 (0x19 becomes 0x99), and the closing 00 is the empty value's
  // length.
  EXPECT_EQ(sink.data, FromHex("0003aabbcc990b4d3b00"));

  ByteSource source(sink.data, 1);
  auto r = quicvarint::NewReader(source);
  auto first = ParseCapsule(*r);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->Type, 0u);
  // The value comes from the same reader, so it has to be drained before the second parse can find
  // its type.
  auto [value, end] = drain(*first->Value);
  EXPECT_EQ(value, FromHex("aabbcc"));
  EXPECT_TRUE(end.Is(quicvarint::ErrEOF()));
  auto second = ParseCapsule(*r);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->Type, 0x190b4d3bu);
  EXPECT_TRUE(drain(*second->Value).second.Is(quicvarint::ErrEOF()));
  auto none = ParseCapsule(*r);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(quicvarint::ErrEOF()));
}

TEST(Http3CapsuleTest, EndOfDataCases) {
  struct Case {
    const char* name;
    const char* hex;
    const base::Error& error;
  };
  // In hex 40 the top two bits are 01, which announces a two-byte varint of which one byte is
  // there.
  const Case cases[] = {
      {"empty source: a clean end", "", quicvarint::ErrEOF()},
      {"one byte of a two-byte type", "40", quicvarint::ErrUnexpectedEOF()},
      {"type without a length", "00", quicvarint::ErrUnexpectedEOF()},
      {"length cut inside", "0040", quicvarint::ErrUnexpectedEOF()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteSource source(FromHex(c.hex));
    auto r = quicvarint::NewReader(source);
    auto got = ParseCapsule(*r);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(c.error)) << got.error().Message();
  }

  // A value shorter than its length: the bytes that are there, then the unexpected end.
  ByteSource short_value(FromHex("0005aabb"));
  auto r = quicvarint::NewReader(short_value);
  auto got = ParseCapsule(*r);
  ASSERT_TRUE(got.has_value()) << got.error();
  auto [value, end] = drain(*got->Value);
  EXPECT_EQ(value, FromHex("aabb"));
  EXPECT_TRUE(end.Is(quicvarint::ErrUnexpectedEOF())) << end.Message();
}

TEST(Http3CapsuleTest, FirstFailingWriteIsReturned) {
  struct failingSink final : quicvarint::Sink {
    base::Result<size_t> Write(base::ByteSpan p) override {
      if (++writes == fail_at) return std::unexpected(base::Error("broken pipe"));
      return p.size();
    }
    int writes = 0;
    int fail_at;
  };
  // The header is the first write and the value the second; the write count shows that nothing
  // follows a failure.
  for (int fail_at : {1, 2}) {
    failingSink sink;
    sink.fail_at = fail_at;
    auto got = WriteCapsule(sink, 1, FromHex("00"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "broken pipe");
    EXPECT_EQ(sink.writes, fail_at);
  }
}

}  // namespace
}  // namespace quic::http3
