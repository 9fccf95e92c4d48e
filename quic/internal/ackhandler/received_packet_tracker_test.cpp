/*
 * Checks the delayed-ACK policy of the application-data tracker and, at the end, the simpler base
 * tracker. Time is passed in by hand, so deadlines are tested to the millisecond without waiting.
 * Most tests first take the ACK that the first packet queues, since the threshold, alarm, gap and
 * CE rules only show after it. Asking with only_if_queued true tests whether the policy itself
 * releases an ACK; asking with false takes whatever is owed.
 */
#include "quic/internal/ackhandler/received_packet_tracker.h"

#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "quic/internal/protocol/version.h"

namespace quic::ackhandler {
namespace {

using base::milliseconds;
using protocol::ECN;
using protocol::PacketNumber;
using wire::AckRange;

constexpr base::Time kStart = base::Time() + base::seconds(100);

class AppDataTrackerTest : public testing::Test {
 protected:
  explicit AppDataTrackerTest(bool gaming_mode = false) : tracker_(utils::Logger(), gaming_mode) {}

  // The ASSERT ends only this helper when it fails; the calling test goes on with the failure
  // recorded.
  void Receive(PacketNumber pn, base::Time t, bool ack_eliciting = true, ECN ecn = ECN::kNon) {
    ASSERT_TRUE(tracker_.ReceivedPacket(pn, ecn, t, ack_eliciting).has_value()) << pn;
  }
  // Whether an ACK is due at `t` without a packet going out anyway.
  bool AckDue(base::Time t) { return tracker_.GetAckFrame(t, /*only_if_queued=*/true) != nullptr; }

  // Receives packet 0 (which queues an ACK at once) and sends that ACK.
  void FirstAckSent() {
    Receive(0, kStart);
    // A true AckDue has also taken the ACK. The packet count is back at zero and lastAck_ is set,
    // so later packets fall under the ordinary rules.
    ASSERT_TRUE(AckDue(kStart));
  }

  appDataReceivedPacketTracker tracker_;
};

TEST_F(AppDataTrackerTest, FirstAckElicitingPacketQueuesAnAck) {
  Receive(0, kStart);
  EXPECT_FALSE(tracker_.GetAlarmTimeout().has_value());
  wire::AckFrame* ack = tracker_.GetAckFrame(kStart, /*only_if_queued=*/true);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->AckRanges, (std::vector<AckRange>{{0, 0}}));
  // Sent: nothing pending any more.
  EXPECT_EQ(tracker_.GetAckFrame(kStart, /*only_if_queued=*/false), nullptr);
}

// One row per mode. packets_per_ack counts the ACK-eliciting packets after the previous ACK,
// including the one that completes the batch.
struct Regime {
  const char* name;
  bool gaming_mode;
  base::Duration max_ack_delay;
  int packets_per_ack;
};

class AckPolicyTest : public AppDataTrackerTest, public testing::WithParamInterface<Regime> {
 protected:
  AckPolicyTest() : AppDataTrackerTest(GetParam().gaming_mode) {}
};

TEST_P(AckPolicyTest, DelaysUntilThresholdAndMovesTheAlarm) {
  const Regime& r = GetParam();
  FirstAckSent();
  // 40 ms apart: every packet that does not complete the batch moves the alarm to its own
  // receive time plus the delay.
  base::Time t = kStart;
  // Runs once in normal mode and three times in gaming mode, stopping one packet short of the
  // threshold.
  for (int i = 1; i < r.packets_per_ack; ++i) {
    t += milliseconds(40);
    Receive(i, t);
    EXPECT_EQ(tracker_.GetAlarmTimeout(), t + r.max_ack_delay) << "packet " << i;
    // Asked at the receive time itself, before the deadline just set, so no ACK is taken and the
    // batch keeps growing.
    EXPECT_FALSE(AckDue(t)) << "packet " << i;
  }
  t += milliseconds(40);
  Receive(r.packets_per_ack, t);
  // Queueing the ACK clears the alarm that the previous packet had set.
  EXPECT_FALSE(tracker_.GetAlarmTimeout().has_value());
  wire::AckFrame* ack = tracker_.GetAckFrame(t, /*only_if_queued=*/true);
  ASSERT_NE(ack, nullptr);
  // Packet 0 was acknowledged before but is still listed: an ACK carries the whole history, 0-2 in
  // normal mode and 0-4 in gaming mode.
  EXPECT_EQ(ack->AckRanges, (std::vector<AckRange>{{0, r.packets_per_ack}}));
}

TEST_P(AckPolicyTest, AlarmReleasesTheDelayedAckWhenItExpires) {
  const Regime& r = GetParam();
  FirstAckSent();
  const base::Time t = kStart + milliseconds(5);
  Receive(1, t);
  ASSERT_EQ(tracker_.GetAlarmTimeout(), t + r.max_ack_delay);
  // One millisecond early gives nothing, and the deadline itself releases the ACK.
  EXPECT_FALSE(AckDue(t + r.max_ack_delay - milliseconds(1)));
  wire::AckFrame* ack = tracker_.GetAckFrame(t + r.max_ack_delay, /*only_if_queued=*/true);
  ASSERT_NE(ack, nullptr);
  // Packet 1 is the largest and arrived at `t`, so the reported delay equals the full wait.
  EXPECT_EQ(ack->DelayTime, r.max_ack_delay);
  EXPECT_FALSE(tracker_.GetAlarmTimeout().has_value());
}

// The last argument names the instances after the mode, so a failure shows "normal" or "gaming"
// instead of an index.
INSTANTIATE_TEST_SUITE_P(Regimes, AckPolicyTest,
                         testing::Values(Regime{"normal", false, milliseconds(25), 2},
                                         Regime{"gaming", true, milliseconds(50), 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppDataTrackerTest, PacketsThatElicitNoAckWaitForTheNextAck) {
  FirstAckSent();
  Receive(1, kStart, /*ack_eliciting=*/false);
  Receive(2, kStart, /*ack_eliciting=*/false);
  EXPECT_FALSE(tracker_.GetAlarmTimeout().has_value());
  // Neither a second of waiting nor an outgoing packet helps, because nothing since the last ACK
  // asked for one.
  EXPECT_EQ(tracker_.GetAckFrame(kStart + base::seconds(1), /*only_if_queued=*/false), nullptr);

  // Packet 3 alone is below the threshold of two, so the ACK is requested with only_if_queued
  // false. It lists 1 and 2 as well.
  Receive(3, kStart + milliseconds(1));
  wire::AckFrame* ack = tracker_.GetAckFrame(kStart + milliseconds(1), /*only_if_queued=*/false);
  ASSERT_NE(ack, nullptr);  // a packet goes out anyway: the pending ACK rides along
  EXPECT_EQ(ack->AckRanges, (std::vector<AckRange>{{0, 3}}));
}

TEST_F(AppDataTrackerTest, NewHoleAndMissingPacketQueueAnAck) {
  Receive(1, kStart);
  ASSERT_TRUE(AckDue(kStart));
  // Packets 2 and 3 reach the threshold together; their ACK makes 3 the largest number reported
  // before the hole appears.
  Receive(2, kStart);
  Receive(3, kStart);
  wire::AckFrame* ack = tracker_.GetAckFrame(kStart, /*only_if_queued=*/true);
  ASSERT_NE(ack, nullptr);
  ASSERT_EQ(ack->AckRanges, (std::vector<AckRange>{{1, 3}}));

  // Only one ACK-eliciting packet since the last ACK, so the threshold plays no part: 5 is queued
  // for lying above 3 + 1.
  Receive(5, kStart);  // 4 is missing: a new hole to report
  ack = tracker_.GetAckFrame(kStart, /*only_if_queued=*/true);
  ASSERT_NE(ack, nullptr);
  ASSERT_EQ(ack->AckRanges, (std::vector<AckRange>{{5, 5}, {1, 3}}));

  // Again a single packet. It is below the reported largest, 5, and was not in the ranges 5 and
  // 1-3.
  Receive(4, kStart);  // reported missing in the last ACK
  ack = tracker_.GetAckFrame(kStart, /*only_if_queued=*/true);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->AckRanges, (std::vector<AckRange>{{1, 5}}));
}

TEST_F(AppDataTrackerTest, CongestionMarkQueuesAnAckCarryingTheCounts) {
  Receive(0, kStart, true, ECN::kECT0);
  ASSERT_TRUE(AckDue(kStart));
  Receive(1, kStart, /*ack_eliciting=*/false, ECN::kECT1);
  Receive(2, kStart, /*ack_eliciting=*/false, ECN::kCE);  // counted, but elicits nothing
  ASSERT_FALSE(AckDue(kStart));
  // One packet is below the threshold, and with 1 and 2 recorded there is no hole, so the CE mark
  // alone queues this ACK.
  Receive(3, kStart, true, ECN::kCE);  // the first ACK-eliciting one since the last ACK
  wire::AckFrame* ack = tracker_.GetAckFrame(kStart, /*only_if_queued=*/true);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->ECT0, 1u);
  EXPECT_EQ(ack->ECT1, 1u);
  // Counts packets 2 and 3: a mark is counted whether or not its packet elicits an ACK.
  EXPECT_EQ(ack->ECNCE, 2u);
  base::Bytes wire_form;
  ASSERT_TRUE(ack->Append(wire_form, protocol::kVersion1).has_value());
  EXPECT_EQ(wire_form.at(0), 0x03);  // the ACK type that carries ECN counts
}

TEST_F(AppDataTrackerTest, DelayTimeIsTheAgeOfTheLargestPacket) {
  Receive(5, kStart);
  Receive(3, kStart + milliseconds(7));  // reordered: not the largest, its time does not count
  wire::AckFrame* ack = tracker_.GetAckFrame(kStart + milliseconds(10), /*only_if_queued=*/false);
  ASSERT_NE(ack, nullptr);
  // Measured from packet 5 at kStart; measured from packet 3 it would be 3 ms.
  EXPECT_EQ(ack->DelayTime, milliseconds(10));

  // Received at 20 ms but asked for at 15 ms, a difference of -5 ms that is reported as 0.
  Receive(6, kStart + milliseconds(20));
  ack =
      tracker_.GetAckFrame(kStart + milliseconds(15), /*only_if_queued=*/false);  // clock went back
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->DelayTime, base::Duration(0));
}

TEST_F(AppDataTrackerTest, ManyGapsGiveThe32HighestRanges) {
  // No ACK is taken in between, so all 40 single-packet ranges compete for the 32 places and 0 to
  // 14 fall out.
  for (PacketNumber pn = 0; pn < 80; pn += 2) Receive(pn, kStart);
  wire::AckFrame* ack = tracker_.GetAckFrame(kStart, /*only_if_queued=*/false);
  ASSERT_NE(ack, nullptr);
  ASSERT_EQ(ack->AckRanges.size(), 32u);
  EXPECT_EQ(ack->LargestAcked(), 78);
  EXPECT_EQ(ack->LowestAcked(), 16);
}

TEST_F(AppDataTrackerTest, DuplicateIsAnInternalError) {
  Receive(4, kStart);
  // Calls the tracker directly, since Receive asserts success.
  auto r = tracker_.ReceivedPacket(4, ECN::kNon, kStart, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "recevedPacketTracker BUG: ReceivedPacket called for old / duplicate packet 4");
}

TEST_F(AppDataTrackerTest, IgnoredPacketsLeaveTheAck) {
  Receive(0, kStart);
  ASSERT_TRUE(AckDue(kStart));
  Receive(2, kStart);
  Receive(3, kStart);
  ASSERT_TRUE(AckDue(kStart));  // acknowledges 0 and 2-3; 1 is missing

  tracker_.IgnoreBelow(2);
  // Packet 1 never arrived, yet below the bound it counts as old, so a late copy would be filtered
  // out.
  EXPECT_TRUE(tracker_.IsPotentiallyDuplicate(1));
  Receive(4, kStart);
  // Packet 4 alone queues nothing, hence only_if_queued false. Packet 0 is gone from the ranges,
  // and 4 has joined 2-3.
  wire::AckFrame* ack = tracker_.GetAckFrame(kStart, /*only_if_queued=*/false);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->AckRanges, (std::vector<AckRange>{{2, 4}}));
}

TEST(ReceivedPacketTrackerTest, AcknowledgesWheneverSomethingElicitedAnAck) {
  receivedPacketTracker tracker;
  ASSERT_TRUE(tracker.ReceivedPacket(0, ECN::kNon, /*ack_eliciting=*/false).has_value());
  // Packet 0 elicits nothing, so no ACK is due; it still shows up in the ranges once packet 2
  // causes one.
  EXPECT_EQ(tracker.GetAckFrame(), nullptr);
  ASSERT_TRUE(tracker.ReceivedPacket(2, ECN::kECT0, /*ack_eliciting=*/true).has_value());
  wire::AckFrame* ack = tracker.GetAckFrame();
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->AckRanges, (std::vector<AckRange>{{2, 2}, {0, 0}}));
  EXPECT_EQ(ack->ECT0, 1u);
  // The base tracker keeps no receive times and leaves the delay at zero.
  EXPECT_EQ(ack->DelayTime, base::Duration(0));
  EXPECT_EQ(tracker.GetAckFrame(), nullptr);
  EXPECT_FALSE(tracker.ReceivedPacket(2, ECN::kNon, true).has_value());
}

}  // namespace
}  // namespace quic::ackhandler
