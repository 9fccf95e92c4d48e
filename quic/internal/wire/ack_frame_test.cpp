/*
 * Checks ACK frames by writing them to bytes, comparing those with hand-written ones, and parsing
 * the bytes back into ranges, delay and ECN counts. Because the parser takes the frame type as a
 * separate argument, the tests hand it the bytes that follow the type byte. Further tables feed it
 * bodies no writer would produce: oversized delays, ranges below packet 0 and frames cut short.
 * The rest pins down how many ranges are written, the packet lookup and the reuse of range
 * storage.
 */
#include "quic/internal/wire/ack_frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "quic/internal/wire/testing/frame_bytes.h"

namespace quic::wire {
namespace {

using testing::Concat;
using testing::VarInts;
using testing::Written;

// The ranges must be given highest first, as the frame requires. Delay and ECN counts stay zero,
// so the frame is written as type 0x02 unless the test changes a count.
AckFrame Ack(std::vector<AckRange> ranges) {
  AckFrame f;
  f.AckRanges = std::move(ranges);
  return f;
}

// A successful parse must also use up the whole body; after a failure the remaining bytes are not
// checked, since parsing stops at the first bad field.
base::Result<AckFrame> Parse(const base::Bytes& body, uint64_t type = 0x02, uint8_t exponent = 3) {
  FrameReader r(body);
  AckFrame f;
  auto parsed = ParseAckFrame(r, type, exponent, f);
  if (!parsed) return std::unexpected(parsed.error());
  EXPECT_EQ(r.Remaining(), 0u) << "left bytes of the frame unread";
  return f;
}

TEST(AckFrameTest, EncodesAndParsesBack) {
  struct Case {
    const char* name;
    AckFrame frame;
    base::Bytes want;
  };
  AckFrame ecn = Ack({{0, 5}});
  // One non-zero count is enough for type 0x03, and all three counts are then written, zeros
  // included.
  ecn.ECT1 = 1;
  AckFrame delayed = Ack({{7, 7}});
  delayed.DelayTime = base::microseconds(80);
  // In the first case the gap is 10 - 8 - 2 = 0, which stands for the single missing packet 9, and
  // the range length is 8 - 3 = 5.
  const Case cases[] = {
      {"two ranges", Ack({{10, 10}, {3, 8}}), {0x02, 10, 0, 1, 0, 0, 5}},
      {"smallest gap leaves one number out", Ack({{10, 12}, {5, 8}}), {0x02, 12, 0, 1, 2, 0, 3}},
      {"ECN counts switch the type", ecn, {0x03, 5, 0, 0, 5, 0, 1, 0}},
      {"delay in 8 microsecond units", delayed, {0x02, 7, 10, 0, 0}},
      {"large numbers", Ack({{1000, 100000}}), Concat({{0x02}, VarInts({100000, 0, 0, 99000})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Written(c.frame), c.want);
    auto back = Parse({c.want.begin() + 1, c.want.end()}, c.want[0]);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(back->AckRanges, c.frame.AckRanges);
    EXPECT_EQ(back->DelayTime, c.frame.DelayTime);
    EXPECT_EQ(back->ECT0, c.frame.ECT0);
    EXPECT_EQ(back->ECT1, c.frame.ECT1);
    EXPECT_EQ(back->ECNCE, c.frame.ECNCE);
  }
}

TEST(AckFrameTest, SentDelayRoundsDownToWholeUnits) {
  struct Case {
    base::Duration delay;
    uint8_t want;
  };
  for (const Case& c : {Case{base::nanoseconds(7999), 0}, Case{base::nanoseconds(8000), 1},
                        Case{base::nanoseconds(15999), 1}}) {
    AckFrame f = Ack({{1, 1}});
    f.DelayTime = c.delay;
    // Index 2 is the delay field, because the type and the largest packet number 1 take one byte
    // each.
    EXPECT_EQ(Written(f)[2], c.want) << c.delay.count();
  }
}

TEST(AckFrameTest, ReceivedDelaySaturatesInsteadOfWrapping) {
  struct Case {
    const char* name;
    uint64_t ack_delay;
    uint8_t exponent;
    base::Duration want;
  };
  // The limit is checked before anything is shifted or multiplied, so inputs whose product would
  // wrap to 0 still give the largest duration. With exponent 3, 1000 becomes 8000 microseconds, or
  // 8 ms.
  const Case cases[] = {
      {"default exponent", 1000, 3, base::milliseconds(8)},
      {"exponent 0", 25, 0, base::microseconds(25)},
      {"largest field, largest exponent", (uint64_t{1} << 62) - 1, 20, base::Duration::max()},
      // 2^54 << 10 wraps to exactly 0 in 64 bits.
      {"shift wraps to zero", uint64_t{1} << 54, 10, base::Duration::max()},
      // 2^51 << 10 is 2^61 microseconds, and 2^61 * 1000 wraps to exactly 0.
      {"multiplication wraps to zero", uint64_t{1} << 51, 10, base::Duration::max()},
      {"last value that fits", 9223372036854775ull, 0, base::microseconds(9223372036854775ull)},
      {"first value that does not", 9223372036854776ull, 0, base::Duration::max()},
      {"exponent beyond 64 bits, zero delay", 0, 200, base::Duration(0)},
      {"exponent beyond 64 bits", 1, 200, base::Duration::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is largest packet 5, the delay, no further ranges and a first range of length 0.
    auto f = Parse(VarInts({5, c.ack_delay, 0, 0}), 0x02, c.exponent);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    EXPECT_EQ(f->DelayTime, c.want);
  }
}

TEST(AckFrameTest, RejectsImpossibleRanges) {
  struct Case {
    const char* name;
    base::Bytes body;   // after the type 0x02
    const char* error;  // nullptr: accepted
    std::vector<AckRange> ranges;
  };
  // Each limit is tested on both sides. After packet 10, a gap of 8 leads to 10 - 8 - 2 = 0 and is
  // accepted, while 9 would need packet 11 and is refused. With gap 0 the next range tops out at
  // 8, so a length of 8 reaches packet 0 and 9 goes below it.
  const Case cases[] = {
      {"first range below packet 0", {10, 0, 0, 11}, "invalid first ACK range", {}},
      {"first range down to packet 0", {10, 0, 0, 10}, nullptr, {{0, 10}}},
      {"gap reaches below packet 0",
       {10, 0, 1, 0, 9, 0},
       "AckFrame: ACK frame contains invalid ACK ranges",
       {}},
      {"gap down to packet 0", {10, 0, 1, 0, 8, 0}, nullptr, {{10, 10}, {0, 0}}},
      {"range length below packet 0",
       {10, 0, 1, 0, 0, 9},
       "AckFrame: ACK frame contains invalid ACK ranges",
       {}},
      {"range length down to packet 0", {10, 0, 1, 0, 0, 8}, nullptr, {{10, 10}, {0, 8}}},
      {"more ranges announced than sent", {10, 0, 5, 0, 0, 1}, "EOF", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Parse(c.body);
    if (c.error != nullptr) {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    EXPECT_EQ(f->AckRanges, c.ranges);
  }
}

TEST(AckFrameTest, EveryCutShortFrameIsEOF) {
  // These numbers need varints of several bytes, so the cuts fall inside fields as well as between
  // them.
  AckFrame f = Ack({{400, 20000}, {10, 300}});
  f.ECT0 = 70000;
  f.ECT1 = 2;
  f.ECNCE = 3;
  const base::Bytes wire = Written(f);
  for (size_t n = 1; n < wire.size(); ++n) {
    // n counts the type byte, which is skipped here: n = 1 gives an empty body, and the last pass
    // lacks only the final byte.
    FrameReader r(base::ByteSpan(wire).subspan(1, n - 1));
    AckFrame got;
    // Type 0x03 is needed here; as 0x02, a frame cut within the ECN counts would parse
    // successfully.
    auto parsed = ParseAckFrame(r, 0x03, 3, got);
    ASSERT_FALSE(parsed.has_value()) << n;
    EXPECT_EQ(parsed.error().Message(), "EOF") << n;
  }
}

// Ranges far apart, so that every Gap and ACK Range Length takes 8 bytes.
std::vector<AckRange> WideRanges(int n) {
  std::vector<AckRange> ranges;
  protocol::PacketNumber largest = protocol::PacketNumber{1} << 61;
  // A range length of 2^31 and a gap of 2^31 - 2 both exceed 2^30 - 1, the largest value a 4-byte
  // varint holds.
  constexpr protocol::PacketNumber kStep = protocol::PacketNumber{1} << 31;
  for (int i = 0; i < n; ++i) {
    ranges.push_back({largest - kStep, largest});
    largest -= 2 * kStep;
  }
  return ranges;
}

TEST(AckFrameTest, KeepsNearThousandBytesByDroppingLowestRanges) {
  // The size estimate for 32 ranges is 12 + 31 * 16 = 508 bytes, well under the limit.
  const AckFrame full = Ack(WideRanges(32));
  const base::Bytes all = Written(full);
  auto all_back = Parse({all.begin() + 1, all.end()});
  ASSERT_TRUE(all_back.has_value());
  EXPECT_EQ(all_back->AckRanges, full.AckRanges) << "32 ranges always fit";

  const AckFrame many = Ack(WideRanges(200));
  const base::Bytes cut = Written(many);  // also checks Length against the bytes written
  EXPECT_LE(cut.size(), 1000u + 8);       // the first range's length is not counted
  auto back = Parse({cut.begin() + 1, cut.end()});
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // 12 bytes of fixed fields and 16 per range: range 62 would pass 1000, so 61 are written.
  ASSERT_EQ(back->AckRanges.size(), 61u);
  // Compares only as many ranges as came back, which shows that the highest ones were kept, in
  // order.
  EXPECT_TRUE(std::equal(back->AckRanges.begin(), back->AckRanges.end(), many.AckRanges.begin()));
}

TEST(AckFrameTest, Queries) {
  const AckFrame f = Ack({{20, 25}, {10, 15}});
  for (protocol::PacketNumber pn : {10, 15, 20, 25}) EXPECT_TRUE(f.AcksPacket(pn)) << pn;
  // 9 and 26 lie outside the frame's bounds, whereas 16 and 19 pass that check and are refused by
  // the range search.
  for (protocol::PacketNumber pn : {9, 16, 19, 26}) EXPECT_FALSE(f.AcksPacket(pn)) << pn;
  EXPECT_EQ(f.LargestAcked(), 25);
  EXPECT_EQ(f.LowestAcked(), 10);
  EXPECT_TRUE(f.HasMissingRanges());
  EXPECT_FALSE(Ack({{1, 4}}).HasMissingRanges());
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((AckRange{3, 8}.Len()), 6);
}

TEST(AckFrameTest, ResetKeepsRangeStorage) {
  AckFrame f = Ack(WideRanges(10));
  f.DelayTime = base::milliseconds(3);
  f.ECNCE = 4;
  const AckRange* storage = f.AckRanges.data();
  f.Reset();
  EXPECT_TRUE(f.AckRanges.empty());
  EXPECT_EQ(f.DelayTime, base::Duration(0));
  EXPECT_EQ(f.ECNCE, 0u);
  // One element fits the capacity left by the ten earlier ranges, so an unchanged address proves
  // that clearing released nothing.
  f.AckRanges.push_back({1, 2});
  EXPECT_EQ(f.AckRanges.data(), storage);
}

}  // namespace
}  // namespace quic::wire
