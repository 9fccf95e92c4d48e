/*
 * Checks the integer encoding against fixed byte strings and decodes each of them again. Further
 * tests cover padded forms, the calls that must stop the process, and input that ends too early.
 * The stream tests use a source and a sink without single-byte calls, so they also exercise the
 * adapters that NewReader and NewWriter return.
 */
#include "quic/quicvarint/varint.h"

#include <gtest/gtest.h>

#include <deque>

namespace quic::quicvarint {
namespace {

base::Bytes Encode(uint64_t v) {
  base::Bytes out;
  Append(out, v);
  return out;
}

TEST(VarintTest, ShortestEncodingAndBoundaries) {
  struct Case {
    uint64_t v;
    base::Bytes want;
  };
  // The values sit on both sides of each length limit: 63 and 64, 16383 and 16384, 1073741823 and
  // 1073741824.
  const Case cases[] = {
      {0, {0x00}},
      {37, {0x25}},
      {63, {0x3f}},
      {64, {0x40, 0x40}},
      {15293, {0x7b, 0xbd}},
      {16383, {0x7f, 0xff}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {494878333, {0x9d, 0x7f, 0x3e, 0x7d}},
      {1073741823, {0xbf, 0xff, 0xff, 0xff}},
      {1073741824, {0xc0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
      {151288809941952652, {0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}},
      {kMax, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(Encode(c.v), c.want);
    EXPECT_EQ(Len(c.v), static_cast<int>(c.want.size()));
    auto parsed = Parse(c.want);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->first, c.v);
    EXPECT_EQ(parsed->second, c.want.size());
  }
}

TEST(VarintTest, ForcedLengths) {
  struct Case {
    uint64_t v;
    int n;
    base::Bytes want;
  };
  const Case cases[] = {
      {5, 4, {0x80, 0x00, 0x00, 0x05}},
      {300, 8, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x2c}},
      {37, 2, {0x40, 0x25}},
      {494878333, 8, {0xc0, 0x00, 0x00, 0x00, 0x1d, 0x7f, 0x3e, 0x7d}},
      {64, 2, {0x40, 0x40}},  // the shortest form itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} in {}", c.v, c.n));
    base::Bytes out = {0xaa};  // appends after what is there
    AppendWithLen(out, c.v, c.n);
    base::Bytes want = {0xaa};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(out, want);
    // Skips the 0xaa marker. A padded form must decode to the same value and report the forced
    // length, not the shortest one.
    auto parsed = Parse(base::ByteSpan(out).subspan(1));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->first, c.v);
    EXPECT_EQ(parsed->second, static_cast<size_t>(c.n));
  }
}

TEST(VarintTest, ProgrammingErrorsStop) {
  base::Bytes out;
  // kMax + 1 is 2^62, the first value with no encoding. Append prints it in hex and Len in
  // decimal, so the text shows which check fired.
  EXPECT_DEATH(Append(out, kMax + 1), "0x4000000000000000 doesn't fit into 62 bits");
  EXPECT_DEATH((void)Len(kMax + 1), "value doesn't fit into 62 bits: 4611686018427387904");
  EXPECT_DEATH(AppendWithLen(out, 1, 3), "invalid varint length");
  // 16384 is one past the two-byte limit and needs four bytes.
  EXPECT_DEATH(AppendWithLen(out, 16384, 2), "cannot encode 16384 in 2 bytes");
}

TEST(VarintTest, ParseShortInput) {
  EXPECT_TRUE(Parse({}).error().Is(ErrEOF()));
  const uint8_t one[] = {0x40};
  EXPECT_TRUE(Parse(one).error().Is(ErrUnexpectedEOF()));
  // 0xc0 announces eight bytes, one more than there are.
  const uint8_t seven[] = {0xc0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(Parse(seven).error().Is(ErrUnexpectedEOF()));
  const uint8_t extra[] = {0x25, 0xff};
  EXPECT_EQ(Parse(extra)->second, 1u);  // stops after the integer
}

// A plain source that hands out at most one byte per read, as a socket might.
class TrickleSource final : public Source {
 public:
  explicit TrickleSource(base::Bytes data) : data_(data.begin(), data.end()) {}
  base::Result<size_t> Read(std::span<uint8_t> p) override {
    // The end is tested first, so an empty p gives 0 only while data remains.
    if (data_.empty()) return std::unexpected(ErrEOF());
    if (p.empty()) return 0;
    p[0] = data_.front();
    data_.pop_front();
    return 1;
  }

 private:
  std::deque<uint8_t> data_;
};

TEST(VarintTest, ReadFromStream) {
  // Holds a four-byte integer, the one-byte 0x25, and then 0x80 0x00, which announces four bytes
  // but has only two.
  TrickleSource source({0x9d, 0x7f, 0x3e, 0x7d, 0x25, 0x80, 0x00});
  std::unique_ptr<Reader> reader = NewReader(source);
  EXPECT_EQ(Read(*reader), 494878333u);
  EXPECT_EQ(Read(*reader), 37u);
  // Cut in the middle: the later byte's error comes back as it is.
  auto cut = Read(*reader);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().Is(ErrEOF()));
  // The cut read consumed the last two bytes, so this one already fails on its first.
  EXPECT_TRUE(Read(*reader).error().Is(ErrEOF()));
}

class VectorWriter final : public Sink {
 public:
  base::Result<size_t> Write(base::ByteSpan p) override {
    out.insert(out.end(), p.begin(), p.end());
    return p.size();
  }
  base::Bytes out;
};

// VectorWriter is not a Writer, so WriteByte has to go through a one-byte Write on the sink, in
// order with the bulk Write after it.
TEST(VarintTest, WriterOverPlainSink) {
  VectorWriter sink;
  std::unique_ptr<Writer> writer = NewWriter(sink);
  ASSERT_TRUE(writer->WriteByte(0x7b).has_value());
  const uint8_t rest[] = {0xbd};
  ASSERT_TRUE(writer->Write(rest).has_value());
  EXPECT_EQ(sink.out, (base::Bytes{0x7b, 0xbd}));
}

}  // namespace
}  // namespace quic::quicvarint
