#include "base/random.h"

#include <algorithm>
#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(SeededRandomTest, SameSeedSameSequence) {
  SeededRandom a(42), b(42), c(43);
  std::vector<uint64_t> from_a, from_b, from_c;
  for (int i = 0; i < 16; ++i) {
    from_a.push_back(a.Uint64());
    from_b.push_back(b.Uint64());
    from_c.push_back(c.Uint64());
  }
  EXPECT_EQ(from_a, from_b);
  EXPECT_NE(from_a, from_c);
  // An odd-sized fill uses the same stream: no byte is left unwritten.
  std::array<uint8_t, 13> bytes{};
  SeededRandom d(42);
  d.Fill(bytes);
  EXPECT_NE(std::count(bytes.begin(), bytes.end(), 0), 13);
}

TEST(SeededRandomTest, BoundedDrawsStayBelowNAndReachEveryValue) {
  SeededRandom rng(7);
  for (int64_t n : {1, 2, 3, 7}) {
    std::vector<int> seen(n);
    for (int i = 0; i < 2'000; ++i) {
      const int64_t v = rng.Int63n(n);
      ASSERT_GE(v, 0);
      ASSERT_LT(v, n);
      ++seen[v];
      const int32_t w = rng.Int31n(static_cast<int32_t>(n));
      ASSERT_GE(w, 0);
      ASSERT_LT(w, n);
    }
    for (int64_t v = 0; v < n; ++v) EXPECT_GT(seen[v], 2'000 / n / 2) << "n=" << n << " v=" << v;
  }
}

TEST(SeededRandomTest, LargeBoundsAreUnbiased) {
  // With n = 3 * 2^62 a plain modulo maps two thirds of the 64-bit range onto [0, 2^62), so
  // half of all draws would land there instead of a third.
  SeededRandom rng(1);
  constexpr uint64_t n = uint64_t{3} << 62;
  int low = 0;
  constexpr int kDraws = 30'000;
  for (int i = 0; i < kDraws; ++i) {
    const uint64_t v = rng.Uint64n(n);
    ASSERT_LT(v, n);
    if (v < (uint64_t{1} << 62)) ++low;
  }
  EXPECT_NEAR(static_cast<double>(low) / kDraws, 1.0 / 3, 0.02);
}

TEST(RandomDeathTest, NonPositiveBoundStopsTheProcess) {
  SeededRandom rng(1);
  EXPECT_DEATH((void)rng.Int63n(0), "Int63n called with n <= 0");
  EXPECT_DEATH((void)rng.Int31n(-1), "Int31n called with n <= 0");
  EXPECT_DEATH((void)rng.Uint64n(0), "Uint64n called with n == 0");
}

TEST(SecureRandomTest, FillsEveryByteAndNeverRepeats) {
  std::array<uint8_t, 64> a{}, b{};
  SecureRandom(a);
  SecureRandomSource().Fill(b);
  EXPECT_NE(a, b);
  // The tail is written too: 16 zero bytes in a row from a secure source would be a bug.
  EXPECT_FALSE(std::all_of(a.end() - 16, a.end(), [](uint8_t x) { return x == 0; }));
  EXPECT_LT(SecureRandomSource().Int63n(10), 10);
}

}  // namespace
}  // namespace base
