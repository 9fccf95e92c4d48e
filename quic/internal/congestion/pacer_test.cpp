#include "quic/internal/congestion/pacer.h"

#include <optional>

#include <gtest/gtest.h>

namespace quic::congestion {
namespace {

using base::nanoseconds;
using protocol::ByteCount;

const base::Time kStart = base::Time(base::hours(24));

struct PacerHarness {
  explicit PacerHarness(Bandwidth b, bool gaming = false) : bandwidth(b) {
    if (gaming) pacer.SetGamingMode(true);
  }
  // Sends one packet at kStart that empties the bucket.
  void Drain() { pacer.SentPacket(kStart, protocol::kMaxByteCount); }

  Bandwidth bandwidth;
  congestion::pacer pacer{[this] { return bandwidth; }};
};

TEST(PacerTest, InitialBudgetIsOneBurst) {
  struct Case {
    const char* name;
    Bandwidth bandwidth;
    bool gaming;
    ByteCount budget;
  };
  const Case cases[] = {
      {"unknown estimate", kUnknownBandwidth, false, 10 * 1280},
      {"unknown estimate, gaming", kUnknownBandwidth, true, 200 * 1280},
      {"slow path: the datagram floor", 1'000'000, false, 10 * 1280},
      // 10^7 bytes/s × 1.25 × 2 ms.
      {"80 Mbit/s", 80'000'000, false, 25'000},
      // 10^8 bytes/s × 3.125 × 2 ms lies above 200 datagrams.
      {"800 Mbit/s, gaming", 800'000'000, true, 625'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacerHarness h(c.bandwidth, c.gaming);
    EXPECT_EQ(h.pacer.Budget(kStart), c.budget);
  }
}

TEST(PacerTest, BudgetRefillsAtTheRateUpToOneBurst) {
  PacerHarness h(80'000'000);  // 12.5 × 10^6 bytes/s
  h.pacer.SentPacket(kStart, 20'000);
  EXPECT_EQ(h.pacer.Budget(kStart), 5'000);
  EXPECT_EQ(h.pacer.Budget(kStart + base::microseconds(100)), 6'250);
  EXPECT_EQ(h.pacer.Budget(kStart + base::seconds(1)), 25'000);
  // A packet larger than the budget leaves nothing, never a debt.
  h.pacer.SentPacket(kStart + base::microseconds(100), 9'000);
  EXPECT_EQ(h.pacer.Budget(kStart + base::microseconds(100)), 0);
  EXPECT_EQ(h.pacer.Budget(kStart + base::microseconds(200)), 1'250);
  // A send time before the last one earns nothing.
  EXPECT_EQ(h.pacer.Budget(kStart), 0);
}

TEST(PacerTest, DelayForOneDatagram) {
  struct Case {
    const char* name;
    Bandwidth bandwidth;
    bool gaming;
    std::optional<base::Duration> delay;  // nullopt: send now
  };
  const Case cases[] = {
      // 1280 bytes at 12.5 × 10^6 bytes/s take 102400 ns; an eighth of that.
      {"80 Mbit/s", 80'000'000, false, nanoseconds(12'800)},
      // 1280 × 10^9 / (2.5 × 10^8 × 1.25) = 4096 ns, / 8 = 512 ns.
      {"just above the normal minimum", 2'000'000'000, false, nanoseconds(512)},
      // 1280 × 10^9 / (3.2 × 10^8 × 1.25) = 3200 ns, / 8 = 400 ns.
      {"400 ns is sent now", 2'560'000'000, false, std::nullopt},
      // rate 237037037 bytes/s: 5400 ns, / 6 = 900 ns.
      {"900 ns in gaming mode is sent now", 606'814'816, true, std::nullopt},
      // rate 200 × 10^6 bytes/s: 6400 ns, / 6 = 1066 ns.
      {"gaming waits a sixth", 512'000'000, true, nanoseconds(1'066)},
      {"unknown estimate never waits", kUnknownBandwidth, false, std::nullopt},
      {"a zero rate never waits", 7, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacerHarness h(c.bandwidth, c.gaming);
    h.Drain();
    const std::optional<base::Time> at = h.pacer.TimeUntilSendWithFramePriority();
    if (!c.delay) {
      EXPECT_FALSE(at.has_value());
      continue;
    }
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(*at - kStart, *c.delay);
  }
}

TEST(PacerTest, PartialBudgetShortensTheDelay) {
  PacerHarness h(80'000'000);
  h.pacer.SentPacket(kStart, 25'000 - 640);
  // 640 bytes missing: 51200 ns at the rate, an eighth of it.
  EXPECT_EQ(h.pacer.TimeUntilSendWithFramePriority(), kStart + nanoseconds(6'400));
}

TEST(PacerTest, UnknownEstimateKeepsAFullBurst) {
  PacerHarness h(kUnknownBandwidth);
  h.Drain();
  EXPECT_EQ(h.pacer.Budget(kStart), 10 * 1280);
  EXPECT_FALSE(h.pacer.TimeUntilSendWithFramePriority().has_value());
  h.pacer.SetMaxDatagramSize(1452);
  EXPECT_EQ(h.pacer.Budget(kStart), 10 * 1452);
}

TEST(PacerTest, HugeEstimatesSaturateInsteadOfWrapping) {
  // b / 8 × 25 wraps 64 bits for these; a wrapped rate would be small and delay packets.
  for (Bandwidth b :
       {kUnknownBandwidth - 1, Bandwidth{1} << 63, Bandwidth{6'000'000'000'000'000'000ULL}}) {
    SCOPED_TRACE(b);
    for (bool gaming : {false, true}) {
      PacerHarness h(b, gaming);
      const ByteCount burst = h.pacer.Budget(kStart);
      EXPECT_GE(burst, ByteCount{1} << 50);
      h.Drain();
      EXPECT_EQ(h.pacer.Budget(kStart + base::seconds(1)), burst);
      EXPECT_EQ(h.pacer.Budget(kStart + base::hours(1000)), burst);
      EXPECT_FALSE(h.pacer.TimeUntilSendWithFramePriority().has_value());
    }
  }
}

}  // namespace
}  // namespace quic::congestion
