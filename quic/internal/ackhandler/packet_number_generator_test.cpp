#include "quic/internal/ackhandler/packet_number_generator.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace quic::ackhandler {
namespace {

using protocol::PacketNumber;

constexpr PacketNumber kPeriod = 256;
constexpr PacketNumber kMaxPeriod = 128 * 1024;

// Fills every byte with one value: all zeros draws the smallest gap, all ones the largest.
class ConstantRandom final : public base::Random {
 public:
  explicit ConstantRandom(uint8_t byte) : byte_(byte) {}
  void Fill(std::span<uint8_t> out) override { std::fill(out.begin(), out.end(), byte_); }

 private:
  uint8_t byte_;
};

// Pops until `count` numbers were skipped and returns them, checking on the way that every
// popped number follows the previous one directly or across exactly one skip.
std::vector<PacketNumber> Skips(packetNumberGenerator& gen, size_t count) {
  std::vector<PacketNumber> skipped;
  PacketNumber last = -1;
  while (skipped.size() < count) {
    const PacketNumber peeked = gen.Peek();
    const auto [was_skipped, pn] = gen.Pop();
    EXPECT_EQ(pn, peeked);
    EXPECT_EQ(pn, last + (was_skipped ? 2 : 1));
    if (was_skipped) skipped.push_back(pn - 1);
    last = pn;
  }
  return skipped;
}

TEST(PacketNumberGeneratorTest, SequentialStartsAtTheInitialNumberAndNeverSkips) {
  sequentialPacketNumberGenerator gen(1000);
  for (PacketNumber want = 1000; want < 1100; ++want) {
    EXPECT_EQ(gen.Peek(), want);
    EXPECT_EQ(gen.Pop(), std::pair(false, want));
  }
}

TEST(PacketNumberGeneratorTest, SkipGapsStartAtThePeriodAndDoubleUpToTheCap) {
  struct Case {
    const char* name;
    uint8_t byte;
    // The first skip, and the gap after each later one as a function of the period in force.
    PacketNumber first_skip;
    bool largest_draw;
  };
  const Case cases[] = {
      {"smallest draws", 0x00, 3, false},
      {"largest draws", 0xff, 3 + 2 * kPeriod - 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConstantRandom random(c.byte);
    skippingPacketNumberGenerator gen(0, kPeriod, kMaxPeriod, random);
    const std::vector<PacketNumber> skips = Skips(gen, 12);
    EXPECT_EQ(skips.front(), c.first_skip);
    PacketNumber period = kPeriod;
    for (size_t i = 1; i < skips.size(); ++i) {
      period = std::min(2 * period, kMaxPeriod);
      // The draw starts after the skipped number and the one sent in its place.
      const PacketNumber gap = skips[i] - (skips[i - 1] + 2);
      EXPECT_EQ(gap, c.largest_draw ? 3 + 2 * period - 1 : 3) << "skip " << i;
    }
    if (c.largest_draw) {
      EXPECT_EQ(skips.back() - skips[skips.size() - 2] - 2, 2 * kMaxPeriod + 2) << "capped";
    }
  }
}

TEST(PacketNumberGeneratorTest, RandomSkipsStayInRangeAndApart) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    base::SeededRandom random(seed);
    skippingPacketNumberGenerator gen(0, kPeriod, kMaxPeriod, random);
    const std::vector<PacketNumber> skips = Skips(gen, 4);
    EXPECT_GE(skips[0], 3);
    EXPECT_LE(skips[0], 514);
    for (size_t i = 1; i < skips.size(); ++i) EXPECT_GE(skips[i] - skips[i - 1], 5);
  }
}

TEST(PacketNumberGeneratorTest, PeekAtTheSkipAnswersTheNumberAfterIt) {
  ConstantRandom random(0x00);
  skippingPacketNumberGenerator gen(10, kPeriod, kMaxPeriod, random);  // skips 13
  for (PacketNumber pn = 10; pn < 13; ++pn) EXPECT_EQ(gen.Pop(), std::pair(false, pn));
  EXPECT_EQ(gen.Peek(), 14);
  EXPECT_EQ(gen.Peek(), 14) << "peeking takes nothing";
  EXPECT_EQ(gen.Pop(), std::pair(true, PacketNumber{14}));
  EXPECT_EQ(gen.Peek(), 15);
  EXPECT_EQ(gen.Pop(), std::pair(false, PacketNumber{15}));
}

}  // namespace
}  // namespace quic::ackhandler
