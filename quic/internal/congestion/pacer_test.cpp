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
      // 1280 bytes at 12.5 × 10^6 bytes/s take 102400 ns.
      {"80 Mbit/s", 80'000'000, false, nanoseconds(102'400)},
      // rate 200 × 10^6 bytes/s: 6400 ns.
      {"gaming rate", 512'000'000, true, nanoseconds(6'400)},
      // rate 4 × 10^8 bytes/s: 3200 ns; a short wait is still a wait, never a spin.
      {"short wait", 2'560'000'000, false, nanoseconds(3'200)},
      // rate 237037037 bytes/s: 5399.99… ns, at which the budget is still a byte short.
      {"a fraction of a nanosecond rounds up", 606'814'816, true, nanoseconds(5'401)},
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
    // The instant named is the first with a datagram of budget.
    EXPECT_GE(h.pacer.Budget(*at), protocol::kInitialPacketSize);
    EXPECT_LT(h.pacer.Budget(*at - nanoseconds(1)), protocol::kInitialPacketSize);
  }
}

TEST(PacerTest, PartialBudgetShortensTheDelay) {
  PacerHarness h(80'000'000);
  h.pacer.SentPacket(kStart, 25'000 - 640);
  // 640 bytes missing: 51200 ns at the rate.
  EXPECT_EQ(h.pacer.TimeUntilSendWithFramePriority(), kStart + nanoseconds(51'200));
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
      // A datagram of budget is back within the nanosecond.
      EXPECT_LE(h.pacer.TimeUntilSendWithFramePriority().value_or(kStart), kStart + nanoseconds(1));
    }
  }
}

}  // namespace
}  // namespace quic::congestion
