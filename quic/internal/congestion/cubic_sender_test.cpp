#include "quic/internal/congestion/cubic_sender.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace quic::congestion {
namespace {

using base::milliseconds;
using base::seconds;
using logging::CongestionState;
using protocol::ByteCount;
using protocol::PacketNumber;

constexpr ByteCount kMSS = 1200;
constexpr ByteCount kInitialWindow = 400 * kMSS;
constexpr ByteCount kFloor = 150 * kMSS;
// Bytes in flight used for loss ratios: 100 kB.
constexpr ByteCount kInFlight = 100'000;

class CubicSenderTest : public testing::Test {
 protected:
  CubicSenderTest() {
    tracer_.UpdatedCongestionState = [this](CongestionState s) { states_.push_back(s); };
    Make();
  }

  void Make(ByteCount window = kInitialWindow, bool gaming = false) {
    states_.clear();
    sender_ = newCubicSender(clock_, rtt_, /*reno=*/true, kMSS, window, &tracer_);
    if (gaming) sender_->SetGamingMode();
  }

  // Sends one full-size packet; returns its number.
  PacketNumber Send() {
    sender_->OnPacketSent(clock_.Now(), 0, next_pn_, kMSS, true);
    return next_pn_++;
  }
  // A fresh packet is lost: `percent` of the bytes in flight.
  void Lose(double percent) {
    sender_->OnCongestionEvent(Send(), static_cast<ByteCount>(percent * kInFlight / 100),
                               kInFlight);
  }
  // An acknowledgement while the window is in full use.
  void Ack(PacketNumber pn) {
    sender_->OnPacketAcked(pn, kMSS, sender_->GetCongestionWindow(), clock_.Now());
  }
  [[nodiscard]] ByteCount Window() const { return sender_->GetCongestionWindow(); }
  // The pacer holds the sender back and names `wait` from now to wake, when it may send again.
  void ExpectWakeWhenBudgetArrives(base::Duration wait) {
    const base::Time now = clock_.Now();
    EXPECT_FALSE(sender_->HasPacingBudget(now));
    EXPECT_EQ(sender_->TimeUntilSend(0), now + wait);
    EXPECT_TRUE(sender_->HasPacingBudget(now + wait));
  }

  base::ManualClock clock_;
  utils::RTTStats rtt_;
  logging::ConnectionTracer tracer_;
  std::vector<CongestionState> states_;
  std::unique_ptr<cubicSender> sender_;
  PacketNumber next_pn_ = 0;
};

TEST_F(CubicSenderTest, SmallLossesLeaveTheWindowAlone) {
  struct Case {
    const char* name;
    ByteCount lost;
    ByteCount prior_in_flight;
    ByteCount window;
  };
  // At stability 0.9 the first event moves it to 0.9005: threshold 0.1 × 0.95025.
  const Case cases[] = {
      {"4 %", 4'000, kInFlight, kInitialWindow},
      {"9.5 %, just below the threshold", 9'500, kInFlight, kInitialWindow},
      {"9.6 % cuts by 1 %", 9'600, kInFlight, 475'200},
      {"10 % cuts by 1 %", 10'000, kInFlight, 475'200},
      {"ECN signal: no bytes lost", 0, kInFlight, kInitialWindow},
      {"nothing was in flight", kMSS, 0, kInitialWindow},
      {"ECN signal with nothing in flight", 0, 0, kInitialWindow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    sender_->OnCongestionEvent(Send(), c.lost, c.prior_in_flight);
    EXPECT_EQ(Window(), c.window);
    EXPECT_EQ(sender_->InSlowStart(), c.window == kInitialWindow);
  }
}

TEST_F(CubicSenderTest, RenoBackOffDependsOnRecentCutsAndBursts) {
  Lose(10);
  EXPECT_EQ(Window(), 475'200);  // first cut: 0.99
  clock_.Advance(seconds(3));
  Lose(10);
  EXPECT_EQ(Window(), 363'528);  // within 5 s of the last cut: 0.765
  clock_.Advance(seconds(6));
  Lose(10);
  EXPECT_EQ(Window(), 359'892);  // 6 s later: 0.99 again
  clock_.Advance(milliseconds(500));
  Lose(1);  // no burst yet (the third-newest event is 6.5 s old), small: counted only
  EXPECT_EQ(Window(), 359'892);
  clock_.Advance(milliseconds(500));
  // The first event is 10 s old and forgotten; the three newest lie within 2 s: a burst, whose
  // threshold is 5 % and whose factor is 0.85.
  Lose(4);
  EXPECT_EQ(Window(), 359'892);
  Lose(6);
  EXPECT_EQ(Window(), 305'908);
}

TEST_F(CubicSenderTest, LowStabilityBacksOffHardAndGrowsSlowly) {
  // Four events within 300 ms: the third and fourth are bursts, 0.901 × 0.8 × 0.8 < 0.6.
  for (int i = 0; i < 4; ++i) {
    Lose(1);
    clock_.Advance(milliseconds(100));
  }
  ASSERT_EQ(Window(), kInitialWindow);
  Ack(0);
  EXPECT_EQ(Window(), kInitialWindow + 2'160);  // slow start: 1.8 datagrams
  clock_.Advance(seconds(5));
  Lose(10);  // no burst, but stability still below 0.6
  EXPECT_EQ(Window(), static_cast<ByteCount>(0.85 * (kInitialWindow + 2'160)));
}

TEST_F(CubicSenderTest, SlowStartGrowthFollowsStability) {
  Ack(Send());
  EXPECT_EQ(Window(), kInitialWindow + 2'400);
  // Four calm events, 2 s apart: stability above 0.9 with four stable periods.
  for (int i = 0; i < 4; ++i) {
    clock_.Advance(seconds(2));
    Lose(1);
  }
  Ack(Send());
  EXPECT_EQ(Window(), kInitialWindow + 2'400 + 3'000);
  EXPECT_TRUE(sender_->InSlowStart());
}

TEST_F(CubicSenderTest, CutNeverGoesBelowTheFloor) {
  Make(100 * kMSS);
  Lose(20);
  EXPECT_EQ(Window(), kFloor);
  Lose(20);
  EXPECT_EQ(Window(), kFloor);
}

TEST_F(CubicSenderTest, LossesFromBeforeTheLastCutAreIgnored) {
  const PacketNumber first = Send();
  const PacketNumber second = Send();
  Lose(10);
  ASSERT_EQ(Window(), 475'200);
  // Two more losses of the same episode: were they recorded, the next event would be a burst.
  sender_->OnCongestionEvent(first, kInFlight, kInFlight);
  sender_->OnCongestionEvent(second, kInFlight, kInFlight);
  EXPECT_EQ(Window(), 475'200);
  Lose(6);  // above the burst threshold, below the calm one
  EXPECT_EQ(Window(), 475'200);
}

TEST_F(CubicSenderTest, NoGrowthInRecovery) {
  for (int i = 0; i < 10; ++i) Send();
  Lose(10);
  const ByteCount cut = Window();
  ASSERT_EQ(cut, 475'200);
  ASSERT_FALSE(sender_->InSlowStart());
  for (PacketNumber pn = 0; pn <= 10; ++pn) {
    Ack(pn);
    EXPECT_TRUE(sender_->InRecovery());
  }
  EXPECT_EQ(Window(), cut);
  // 396 datagrams / 8: one datagram per 49 acknowledgements, counted after recovery only.
  const PacketNumber after = Send();
  for (int i = 0; i < 48; ++i) Ack(after);
  EXPECT_FALSE(sender_->InRecovery());
  EXPECT_EQ(Window(), cut);
  Ack(after);
  EXPECT_EQ(Window(), cut + kMSS);
  EXPECT_EQ(states_,
            (std::vector<CongestionState>{CongestionState::kSlowStart, CongestionState::kRecovery,
                                          CongestionState::kCongestionAvoidance}));
}

TEST_F(CubicSenderTest, RenoAvoidanceAtALargeWindowAndApplicationLimits) {
  Make(8000 * kMSS);
  // Leave slow start through HyStart: a round whose RTTs all exceed the minimum by 60 ms.
  rtt_.UpdateRTT(milliseconds(40), base::Duration{0});
  rtt_.UpdateRTT(milliseconds(100), base::Duration{0});
  for (int i = 0; i < 50; ++i) sender_->MaybeExitSlowStart();
  ASSERT_FALSE(sender_->InSlowStart());

  const PacketNumber pn = Send();
  for (int i = 0; i < 998; ++i) Ack(pn);
  // Allowance: the larger of 400 datagrams and an eighth of the window (1000 datagrams), so
  // this one still counts as window-limited.
  sender_->OnPacketAcked(pn, kMSS, 7000 * kMSS, clock_.Now());
  EXPECT_EQ(Window(), 8000 * kMSS);
  sender_->OnPacketAcked(pn, kMSS, 7000 * kMSS - 1, clock_.Now());
  EXPECT_EQ(Window(), 8000 * kMSS) << "an application-limited acknowledgement counted";
  EXPECT_EQ(states_.back(), CongestionState::kApplicationLimited);
  Ack(pn);
  EXPECT_EQ(Window(), 8001 * kMSS);
}

TEST_F(CubicSenderTest, WindowStopsGrowingAtTenThousandDatagrams) {
  Make(10000 * kMSS - 1);
  Ack(Send());
  EXPECT_EQ(Window(), 10000 * kMSS - 1 + 2 * kMSS);
  Ack(Send());
  EXPECT_EQ(Window(), 10000 * kMSS - 1 + 2 * kMSS);
}

TEST_F(CubicSenderTest, GamingModeCutsByOnePercent) {
  Make(kInitialWindow, /*gaming=*/true);
  Lose(10);
  EXPECT_EQ(Window(), 475'200);
  Lose(10);  // a Reno cut this soon after the last would take 23.5 %
  EXPECT_EQ(Window(), 470'448);
  Lose(5);  // a burst changes nothing for CUBIC beyond the threshold
  EXPECT_EQ(Window(), 465'743);

  Make(kFloor, /*gaming=*/true);
  Lose(10);
  EXPECT_EQ(Window(), kFloor);
}

TEST_F(CubicSenderTest, GamingModeGrowsAlongTheCubicCurve) {
  Make(kInitialWindow, /*gaming=*/true);
  rtt_.UpdateRTT(milliseconds(50), base::Duration{0});
  Lose(10);
  const PacketNumber pn = Send();
  // Epoch start at the cut; 475200 is 4800 below the old maximum: the curve starts just below
  // it and the window climbs back, never faster than the acknowledged bytes.
  ByteCount last = Window();
  for (int i = 0; i < 20; ++i) {
    clock_.Advance(milliseconds(100));
    Ack(pn);
    EXPECT_GE(Window(), last);
    EXPECT_LE(Window(), last + kMSS);
    last = Window();
  }
  EXPECT_GT(last, 475'200);
  EXPECT_LE(last, 480'000 + kMSS);
}

TEST_F(CubicSenderTest, BandwidthEstimateAndPacing) {
  EXPECT_EQ(sender_->BandwidthEstimate(), kUnknownBandwidth);
  // Without an estimate the pacer holds nothing back.
  for (int i = 0; i < 50; ++i) Send();
  EXPECT_TRUE(sender_->HasPacingBudget(clock_.Now()));
  EXPECT_FALSE(sender_->TimeUntilSend(0).has_value());

  rtt_.UpdateRTT(milliseconds(100), base::Duration{0});
  // 480000 bytes per 100 ms.
  EXPECT_EQ(sender_->BandwidthEstimate(), Bandwidth{38'400'000});
  // 6 × 10^6 bytes/s: a burst is the 10-datagram floor of the pacer's 1280-byte datagrams.
  clock_.Advance(seconds(1));
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(sender_->HasPacingBudget(clock_.Now()));
    sender_->OnPacketSent(clock_.Now(), 0, next_pn_++, 1280, false);
  }
  // 1280 bytes at 6 × 10^6 bytes/s, rounded up to the nanosecond.
  ExpectWakeWhenBudgetArrives(base::nanoseconds(213'334));
}

TEST_F(CubicSenderTest, GamingPacingAllowsLongerBursts) {
  Make(kInitialWindow, /*gaming=*/true);
  rtt_.UpdateRTT(milliseconds(100), base::Duration{0});
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(sender_->HasPacingBudget(clock_.Now())) << i;
    sender_->OnPacketSent(clock_.Now(), 0, next_pn_++, 1280, true);
  }
  // 1280 bytes at 15 × 10^6 bytes/s.
  ExpectWakeWhenBudgetArrives(base::nanoseconds(85'334));
}

TEST_F(CubicSenderTest, PacedSenderWakesOnlyToSend) {
  // A run loop over the controller: send while the pacer allows, else sleep until the time it
  // names. Every wake-up must find a datagram of budget; one that does not is a spin.
  for (bool gaming : {false, true}) {
    SCOPED_TRACE(gaming ? "gaming" : "normal");
    Make(kInitialWindow, gaming);
    rtt_.UpdateRTT(milliseconds(20), base::Duration{0});
    int sent = 0;
    int wakeups = 0;
    int idle_wakeups = 0;
    while (sent < 5000) {
      int sent_now = 0;
      for (; sent_now < 1000 && sender_->HasPacingBudget(clock_.Now()); ++sent_now) {
        sender_->OnPacketSent(clock_.Now(), 0, next_pn_++, kMSS, true);
      }
      sent += sent_now;
      if (sent_now == 0) ++idle_wakeups;
      const std::optional<base::Time> at = sender_->TimeUntilSend(0);
      ASSERT_TRUE(at.has_value()) << "held back without a time to wake";
      ASSERT_GT(*at, clock_.Now());
      clock_.Set(*at);
      ++wakeups;
    }
    EXPECT_EQ(idle_wakeups, 0);
    EXPECT_LE(wakeups, sent);
  }
}

TEST_F(CubicSenderTest, DatagramSizeOnlyGrows) {
  Make(kFloor);
  sender_->SetMaxDatagramSize(1300);
  EXPECT_EQ(Window(), 150 * 1300);  // the floor moves with the datagram size
  Make();
  sender_->SetMaxDatagramSize(1300);
  EXPECT_EQ(Window(), kInitialWindow);
  EXPECT_DEATH(sender_->SetMaxDatagramSize(1299),
               "congestion BUG: decreased max datagram size from 1300 to 1299");
}

}  // namespace
}  // namespace quic::congestion
