/*
 * Checks how Rand turns raw 32-bit words into numbers, using a scripted source whose words are
 * known in advance. Done() then shows how many draws were used, which tells a retry from a single
 * draw. The last test runs on the default source and checks ranges only.
 */
#include "quic/internal/utils/rand.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>

namespace quic::utils {
namespace {

// Hands out scripted 32-bit words, big-endian, one per four-byte draw.
class ScriptedRandom final : public base::Random {
 public:
  explicit ScriptedRandom(std::deque<uint32_t> words) : words_(std::move(words)) {}
  void Fill(std::span<uint8_t> out) override {
    ASSERT_EQ(out.size(), 4u);
    ASSERT_FALSE(words_.empty()) << "more draws than scripted";
    const uint32_t w = words_.front();
    words_.pop_front();
    out[0] = static_cast<uint8_t>(w >> 24);
    out[1] = static_cast<uint8_t>(w >> 16);
    out[2] = static_cast<uint8_t>(w >> 8);
    out[3] = static_cast<uint8_t>(w);
  }
  [[nodiscard]] bool Done() const { return words_.empty(); }

 private:
  std::deque<uint32_t> words_;
};

TEST(RandTest, Int31ClearsTheTopBit) {
  // 0x80000001 without its top bit is 1.
  ScriptedRandom source({0xffffffff, 0x80000001});
  Rand rand(source);
  EXPECT_EQ(rand.Int31(), 0x7fffffff);
  EXPECT_EQ(rand.Int31(), 1);
}

TEST(RandTest, PowerOfTwoMasksLowBits) {
  // Masking with 7 keeps the low three bits: 0x7ffffff9 ends in 1001 and gives 1, 8 gives 0.
  ScriptedRandom source({0x7ffffff9, 0x00000008});
  Rand rand(source);
  EXPECT_EQ(rand.Int31n(8), 1);
  EXPECT_EQ(rand.Int31n(8), 0);
  EXPECT_TRUE(source.Done());  // one draw each, never a retry
}

TEST(RandTest, RejectsTheBiasedTail) {
  // For n = 3 the largest accepted draw is 2^31 - 1 - (2^31 mod 3) = 2147483645.
  ScriptedRandom source({2147483647, 2147483646, 2147483645});
  Rand rand(source);
  // The first two words lie above the limit and are redrawn; the third equals it and is accepted,
  // giving 2.
  EXPECT_EQ(rand.Int31n(3), 2147483645 % 3);
  EXPECT_TRUE(source.Done());
}

TEST(RandTest, CryptoSourceStaysInRange) {
  Rand rand;
  std::set<int32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const int32_t v = rand.Int31n(3);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 3);
    seen.insert(v);
    ASSERT_GE(rand.Int31(), 0);
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_DEATH((void)rand.Int31n(0), "invalid argument to Int31n");
}

}  // namespace
}  // namespace quic::utils
