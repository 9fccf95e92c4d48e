/*
 * Exercises the sending half of loss recovery through its public interface: each test sends
 * packets, feeds in ACKs or fires the loss alarm, and checks what comes out. Time is passed into
 * the calls as plain values, so nothing here waits. Results are read in three places: return
 * values, the recorder behind each packet's frames, and the recorder behind the connection tracer.
 * The RTT statistics, clock and recorders belong to the fixture and outlive any handler, so they
 * carry over when a test builds a new handler unless it resets them. The last test runs one script
 * on several handlers to compare congestion and pacing behaviour.
 */
#include "quic/internal/ackhandler/sent_packet_handler.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quic/internal/ackhandler/ack_handler.h"
#include "quic/internal/ackhandler/testing/recorders.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/stream_frame.h"

namespace quic::ackhandler {
namespace {

using base::milliseconds;
using base::seconds;
using logging::PacketLossReason;
using logging::TimerType;
using protocol::ByteCount;
using protocol::ECN;
using protocol::EncryptionLevel;
using protocol::PacketNumber;
using protocol::Perspective;
using wire::AckRange;

constexpr base::Time kStart = base::Time() + base::seconds(100);
constexpr ByteCount kMss = 1200;

// The defaults describe an ordinary full-size packet that needs an ACK. Tests name only the fields
// that differ, as in {.size = 1}.
struct SendOpts {
  bool ack_eliciting = true;
  ByteCount size = kMss;
  bool mtu_probe = false;
  bool path_probe = false;
  // The largest number acknowledged by an ACK frame travelling in this packet. The default means
  // that the packet carries none.
  PacketNumber largest_acked = protocol::kInvalidPacketNumber;
};

// Both ends are included, so Range(0, 2) is 0, 1, 2. The list is empty when `from` is above `to`.
std::vector<PacketNumber> Range(PacketNumber from, PacketNumber to) {
  std::vector<PacketNumber> pns;
  for (PacketNumber pn = from; pn <= to; ++pn) pns.push_back(pn);
  return pns;
}

// The ACK ranges, highest first, that cover exactly `pns` (ascending): the 1-RTT space may skip a
// number between two sends, and acknowledging a skipped number is a protocol violation.
std::vector<AckRange> RangesOf(const std::vector<PacketNumber>& pns) {
  // Builds the ranges lowest first and reverses them at the end. For 1, 3, 4 the loop opens {1,1},
  // opens {3,3} because 2 is absent, widens it to {3,4}, and the result is {3,4}, {1,1}.
  std::vector<AckRange> ranges;
  for (PacketNumber pn : pns) {
    if (!ranges.empty() && ranges.back().Largest + 1 == pn) {
      ranges.back().Largest = pn;
    } else {
      ranges.push_back({.Smallest = pn, .Largest = pn});
    }
  }
  std::reverse(ranges.begin(), ranges.end());
  return ranges;
}

// Starts each test with a server handler whose peer address is validated and whose ECN is off.
// Tests that need another setup call Make again before they send.
class SentPacketHandlerTest : public ::testing::Test {
 protected:
  SentPacketHandlerTest() { Make(Perspective::kServer); }

  void Make(Perspective pers, bool client_address_validated = true, bool ecn = false,
            const GamingModeFlags* flags = nullptr) {
    // The receiving half reports to the sending half (a received Handshake packet lifts the
    // amplification limit there), so the old receiver goes first and cannot outlast the sender it
    // refers to.
    handlers_.received.reset();
    // Numbering starts at 0 in the new handler. The RTT statistics, tracer and clock are shared
    // with the fixture, so what earlier handlers left in them is still there; tests that loop over
    // several handlers reset `rtt_` and take baselines from `trace_`.
    handlers_ = NewAckHandler(0, kMss, rtt_, client_address_validated, ecn, pers, trace_.tracer(),
                              utils::Logger(), flags, clock_);
    // `h_` does not own the handler. Each Make replaces the object it points to, so a pointer or
    // reference taken from it before must not be used afterwards.
    h_ = handlers_.sent.get();
  }

  // With both spaces gone, only the application data space is left and the handshake counts as
  // confirmed. Until then 1-RTT packets arm no probe timeout, so tests of the 1-RTT alarm call
  // this first.
  void ConfirmHandshake(base::Time now) {
    h_->DropPackets(EncryptionLevel::kInitial, now);
    h_->DropPackets(EncryptionLevel::kHandshake, now);
  }

  // Takes the next number of the space and records a packet under it. The single frame is tagged
  // with that number, so `frames_.acked` and `frames_.lost` read as lists of packet numbers. They
  // do not tell the spaces apart: Initial 0 and 1-RTT 0 both show up as 0. Without `ack_eliciting`
  // the frame list is empty, which is what makes a packet need no ACK.
  PacketNumber Send(EncryptionLevel level, base::Time t, SendOpts o = {}) {
    const PacketNumber pn = h_->PopPacketNumber(level);
    h_->SentPacket(t, pn, o.largest_acked, {},
                   o.ack_eliciting ? frames_.One(pn) : std::vector<Frame>{}, level, ECN::kNon,
                   o.size, o.mtu_probe, o.path_probe);
    return pn;
  }

  // `ranges` go in as given, highest first. The result is returned unchecked, because some tests
  // expect an error and others need the flag for newly acknowledged 1-RTT packets.
  base::Result<bool> Ack(EncryptionLevel level, std::vector<AckRange> ranges, base::Time t,
                         base::Duration delay = base::Duration::zero()) {
    wire::AckFrame ack;
    ack.AckRanges = std::move(ranges);
    ack.DelayTime = delay;
    return h_->ReceivedAck(ack, level, t);
  }

  // A failed ASSERT leaves only this helper, not the calling test. The null check matters because
  // the error may be of another type, and its fields are read right after.
  static void ExpectProtocolViolation(const base::Result<bool>& r, const std::string& message) {
    ASSERT_FALSE(r.has_value());
    const auto* te = r.error().As<qerr::TransportError>();
    ASSERT_NE(te, nullptr) << r.error().Message();
    EXPECT_EQ(te->ErrorCode, qerr::TransportErrorCode::kProtocolViolation);
    EXPECT_EQ(te->ErrorMessage, message);
  }

  // These objects are declared before `handlers_` and are therefore destroyed after it, which the
  // handler needs because it keeps references to the clock and the RTT statistics for its whole
  // life.
  base::ManualClock clock_{kStart};
  utils::RTTStats rtt_;
  testing::TraceRecorder trace_;
  testing::FrameRecorder frames_;
  AckHandlers handlers_;
  SentPacketHandler* h_ = nullptr;
};

TEST(SendModeTest, Text) {
  // The last case is a value that names no mode. It must still give a readable text with its
  // number.
  const std::pair<SendMode, const char*> cases[] = {
      {SendMode::kSendNone, "none"},
      {SendMode::kSendAck, "ack"},
      {SendMode::kSendPTOInitial, "pto (Initial)"},
      {SendMode::kSendPTOHandshake, "pto (Handshake)"},
      {SendMode::kSendPTOAppData, "pto (Application Data)"},
      {SendMode::kSendPacingLimited, "pacing limited"},
      {SendMode::kSendAny, "any"},
      {static_cast<SendMode>(7), "invalid send mode: 7"},
  };
  for (const auto& [mode, text] : cases) EXPECT_EQ(String(mode), text);
}

// Packets 0 to 2 are sent, so 3 is one past the largest. The Handshake space has sent nothing at
// all, so even 0 is unsent there: each space checks an ACK against its own numbers.
TEST_F(SentPacketHandlerTest, AckOfAnUnsentPacketIsAProtocolViolation) {
  for (int i = 0; i < 3; ++i) Send(EncryptionLevel::k1RTT, kStart);
  ExpectProtocolViolation(Ack(EncryptionLevel::k1RTT, {{3, 3}}, kStart + milliseconds(10)),
                          "received ACK for an unsent packet");
  ExpectProtocolViolation(Ack(EncryptionLevel::kHandshake, {{0, 0}}, kStart + milliseconds(10)),
                          "received ACK for an unsent packet");
  EXPECT_TRUE(frames_.acked.empty());
}

TEST_F(SentPacketHandlerTest, AckOfASkippedNumberIsAProtocolViolationAndAcksNothing) {
  PacketNumber previous = -1;
  PacketNumber skipped = -1;
  while (skipped < 0) {
    const auto [peeked, len] = h_->PeekPacketNumber(EncryptionLevel::k1RTT);
    EXPECT_EQ(len, protocol::kPacketNumberLen2);
    const PacketNumber pn = Send(EncryptionLevel::k1RTT, kStart);
    ASSERT_EQ(pn, peeked) << "Peek at the skip already answers the number after it";
    // Sent numbers normally grow by one, so a jump of two reveals the number left out between
    // them. Starting from -1 makes the first packet, 0, look like an ordinary step.
    if (pn == previous + 2) skipped = previous + 1;
    previous = pn;
    ASSERT_LE(pn, 515) << "the first skip lies at 514 at the latest";
  }
  EXPECT_GE(skipped, 3);
  // The loop stops at the packet right after the skip, so this is also the largest number sent,
  // and an ACK of 0 to `largest` covers the skipped one without reaching an unsent one.
  const PacketNumber largest = skipped + 1;
  ExpectProtocolViolation(
      Ack(EncryptionLevel::k1RTT, {{0, largest}}, kStart + milliseconds(10)),
      fmt::format("received an ACK for skipped packet number: {} (1-RTT)", skipped));
  EXPECT_TRUE(frames_.acked.empty()) << "a failed ACK tells no frame owner anything";
  EXPECT_TRUE(trace_.acknowledged.empty());

  // Acknowledging around the skip is fine, and clears the placeholder with its neighbour.
  auto r = Ack(EncryptionLevel::k1RTT, {{skipped + 1, largest}, {0, skipped - 1}},
               kStart + milliseconds(10));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(*r);
  // Numbers 0 to `largest` are `largest` + 1 values, less the skipped one. With 5 skipped, 6 is
  // the largest and the six packets 0 to 4 and 6 are acknowledged. That they all still arrive
  // shows that the failed ACK removed nothing from the history.
  EXPECT_EQ(frames_.acked.size(), static_cast<size_t>(largest));
  EXPECT_EQ(trace_.metrics.back().packets_in_flight, 0);
}

TEST_F(SentPacketHandlerTest, DuplicateAckChangesNothing) {
  for (int i = 0; i < 3; ++i) Send(EncryptionLevel::k1RTT, kStart);
  auto r = Ack(EncryptionLevel::k1RTT, {{0, 2}}, kStart + milliseconds(50));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(frames_.acked, Range(0, 2));
  EXPECT_EQ(rtt_.LatestRTT(), milliseconds(50));
  // Baselines for the second ACK: one that acknowledges nothing new must neither report metrics
  // nor set the alarm again. Had it been sampled, the RTT would now read 200 ms.
  const int metrics_updates = static_cast<int>(trace_.metrics.size());
  const auto timers = trace_.set_timers.size();

  r = Ack(EncryptionLevel::k1RTT, {{0, 2}}, kStart + milliseconds(200));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(frames_.acked, Range(0, 2)) << "no frame is acknowledged twice";
  EXPECT_EQ(trace_.acknowledged, Range(0, 2));
  EXPECT_EQ(rtt_.LatestRTT(), milliseconds(50)) << "no RTT sample from a stale ACK";
  EXPECT_EQ(static_cast<int>(trace_.metrics.size()), metrics_updates);
  EXPECT_EQ(trace_.set_timers.size(), timers);
}

// The Handshake space is used because it numbers without skips, so ten sends are exactly 0 to 9
// and the ranges can be written out.
TEST_F(SentPacketHandlerTest, AckRangesAcknowledgeOnlyWhatTheyCover) {
  for (int i = 0; i < 10; ++i) Send(EncryptionLevel::kHandshake, kStart);
  auto r = Ack(EncryptionLevel::kHandshake, {{7, 9}, {2, 4}}, kStart + milliseconds(10));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(*r) << "no 1-RTT packet among them";
  EXPECT_EQ(frames_.acked, (std::vector<PacketNumber>{2, 3, 4, 7, 8, 9}));
  // 9 acknowledged: everything at least 3 below and not acknowledged is lost.
  EXPECT_EQ(frames_.lost, (std::vector<PacketNumber>{0, 1, 5, 6}));
  ASSERT_EQ(trace_.lost.size(), 4u);
  EXPECT_EQ(trace_.lost[2], (testing::TraceRecorder::Lost{EncryptionLevel::kHandshake, 5,
                                                          PacketLossReason::kReorderingThreshold}));
  // Six packets were acknowledged and four declared lost, and both ways of leaving must take a
  // packet's bytes out of the flight exactly once to end at 0.
  EXPECT_EQ(trace_.metrics.back().bytes_in_flight, 0);
}

TEST_F(SentPacketHandlerTest, RttSampleTakesTheAckDelayOnlyAt1Rtt) {
  struct Case {
    EncryptionLevel level;
    base::Duration want;
  };
  // Second sample of 130 ms with a reported delay of 30 ms, capped at the peer's 25 ms.
  const Case cases[] = {
      {EncryptionLevel::k1RTT, milliseconds(105)},
      {EncryptionLevel::kHandshake, milliseconds(130)},
      {EncryptionLevel::kInitial, milliseconds(130)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(String(c.level));
    // Each case needs its own first sample, so the statistics are replaced in place before Make.
    // The peer's maximum ACK delay is part of them and has to be set again.
    rtt_ = utils::RTTStats();
    rtt_.SetMaxAckDelay(milliseconds(25));
    Make(Perspective::kServer);
    Send(c.level, kStart);
    ASSERT_TRUE(Ack(c.level, {{0, 0}}, kStart + milliseconds(100)).has_value());
    // The minimum matters for the 1-RTT case: 130 ms less the capped 25 ms is 105 ms, still above
    // the minimum of 100 ms. RTT estimation in QUIC does not subtract a delay that would push the
    // sample below the minimum.
    ASSERT_EQ(rtt_.MinRTT(), milliseconds(100));
    const base::Time t = kStart + seconds(1);
    Send(c.level, t);
    ASSERT_TRUE(Ack(c.level, {{1, 1}}, t + milliseconds(130), milliseconds(30)).has_value());
    EXPECT_EQ(rtt_.LatestRTT(), c.want);
  }
}

TEST_F(SentPacketHandlerTest, LargestAckedNotNewlyAckedTakesNoSample) {
  Send(EncryptionLevel::k1RTT, kStart);
  Send(EncryptionLevel::k1RTT, kStart);
  ASSERT_TRUE(Ack(EncryptionLevel::k1RTT, {{1, 1}}, kStart + milliseconds(40)).has_value());
  ASSERT_EQ(rtt_.LatestRTT(), milliseconds(40));
  // Newly acknowledges 0, but the largest (1) was known: the delay does not refer to 0.
  ASSERT_TRUE(Ack(EncryptionLevel::k1RTT, {{0, 1}}, kStart + milliseconds(90)).has_value());
  // Packet 0 passed its loss delay of 9/8 of 40 ms, or 45 ms, before this ACK came at 90 ms. The
  // alarm was never run, though, so 0 was still outstanding and is acknowledged here instead of
  // being lost.
  EXPECT_EQ(frames_.acked, (std::vector<PacketNumber>{1, 0}));
  EXPECT_EQ(rtt_.LatestRTT(), milliseconds(40));
}

TEST_F(SentPacketHandlerTest, PacketAndTimeThresholdsInTheHandshakeSpace) {
  Make(Perspective::kClient);
  // Packet i leaves at i ms, so each has its own time threshold and the alarm can tell 8 from 9.
  for (int i = 0; i <= 10; ++i) Send(EncryptionLevel::kHandshake, kStart + milliseconds(i));
  const base::Time ack_time = kStart + milliseconds(110);  // 100 ms after 10 was sent
  ASSERT_TRUE(Ack(EncryptionLevel::kHandshake, {{10, 10}}, ack_time).has_value());
  ASSERT_EQ(rtt_.LatestRTT(), milliseconds(100));

  // With 10 acknowledged, the packet threshold of 3 takes everything up to 7. Time plays no part
  // yet: even packet 0 has waited only 110 ms, less than the loss delay of 112.5 ms.
  EXPECT_EQ(frames_.lost, Range(0, 7));
  ASSERT_EQ(trace_.lost.size(), 8u);
  for (const auto& l : trace_.lost) {
    EXPECT_EQ(l.reason, PacketLossReason::kReorderingThreshold);
    EXPECT_EQ(l.level, EncryptionLevel::kHandshake);
  }
  const base::Duration loss_delay = base::Duration(milliseconds(100)) * 9 / 8;  // 112.5 ms
  // Packet 8 is the oldest survivor, so the alarm is due at 8 + 112.5 = 120.5 ms after the start.
  // At that moment 9 has waited 111.5 ms and survives until 121.5 ms.
  const base::Time loss_time = kStart + milliseconds(8) + loss_delay;
  EXPECT_EQ(h_->GetLossDetectionTimeout(), loss_time);
  ASSERT_FALSE(trace_.set_timers.empty());
  EXPECT_EQ(
      trace_.set_timers.back(),
      (testing::TraceRecorder::LossTimer{TimerType::kAck, EncryptionLevel::kHandshake, loss_time}));

  // When the timer fires, 8 is lost by time and 9 arms it anew.
  ASSERT_TRUE(h_->OnLossDetectionTimeout(loss_time).has_value());
  EXPECT_EQ(frames_.lost, Range(0, 8));
  EXPECT_EQ(trace_.lost.back(), (testing::TraceRecorder::Lost{EncryptionLevel::kHandshake, 8,
                                                              PacketLossReason::kTimeThreshold}));
  ASSERT_FALSE(trace_.expired.empty());
  EXPECT_EQ(trace_.expired.back().type, TimerType::kAck);
  EXPECT_EQ(h_->GetLossDetectionTimeout(), kStart + milliseconds(9) + loss_delay);
}

TEST_F(SentPacketHandlerTest, ProbeTimeoutDoublesUpToSixtySecondsWithTwoProbes) {
  ConfirmHandshake(kStart);
  base::Time last_sent = kStart;
  PacketNumber last = Send(EncryptionLevel::k1RTT, last_sent);
  // No RTT sample yet: 200 ms.
  base::Duration pto = milliseconds(200);
  // The timeouts run 200 ms, 400 ms, 800 ms and so on. The ninth is 51.2 s and the tenth would be
  // 102.4 s, so the last three of the twelve rounds see the 60 s cap.
  for (uint32_t count = 1; count <= 12; ++count) {
    SCOPED_TRACE(count);
    const std::optional<base::Time> alarm = h_->GetLossDetectionTimeout();
    ASSERT_TRUE(alarm.has_value());
    EXPECT_EQ(*alarm - last_sent, std::min(pto, base::Duration(seconds(60))));
    const PacketNumber next = h_->PeekPacketNumber(EncryptionLevel::k1RTT).first;
    ASSERT_TRUE(h_->OnLossDetectionTimeout(*alarm).has_value());
    EXPECT_EQ(trace_.pto_counts.back(), count);
    EXPECT_EQ(trace_.expired.back().type, TimerType::kPTO);
    // The timeout spends a number no packet gets.
    EXPECT_GT(h_->PeekPacketNumber(EncryptionLevel::k1RTT).first, next);

    // The probes leave at the very moment the alarm was due. The timeout counts from the last
    // packet that needs an ACK, so the next round measures from here.
    last_sent = *alarm;
    for (int probe = 0; probe < 2; ++probe) {
      EXPECT_EQ(h_->SendMode(last_sent), SendMode::kSendPTOAppData);
      // The first call hands back the frames of the one packet still outstanding. The probe sent
      // after it is outstanding in turn, so the second call, and the first one of the next round,
      // find something too.
      EXPECT_TRUE(h_->QueueProbePacket(EncryptionLevel::k1RTT));
      last = Send(EncryptionLevel::k1RTT, last_sent);
    }
    EXPECT_EQ(h_->SendMode(last_sent), SendMode::kSendAny) << "two probes per timeout";
    // `pto` itself keeps doubling without the cap, which is applied only in the comparison above.
    pto *= 2;
  }
  // An ACK of the last probe ends the back-off.
  ASSERT_TRUE(
      Ack(EncryptionLevel::k1RTT, {{last, last}}, last_sent + milliseconds(30)).has_value());
  EXPECT_EQ(trace_.pto_counts.back(), 0u);
}

TEST_F(SentPacketHandlerTest, AckOfTheNumberAProbeTimeoutSkippedIsAProtocolViolation) {
  ConfirmHandshake(kStart);
  Send(EncryptionLevel::k1RTT, kStart);
  // Peeked before the timeout, this is the number the next packet would have had. The timeout uses
  // it up, so the probe gets a higher one, and an ACK from 0 to the probe claims a packet that
  // never existed.
  const PacketNumber skipped = h_->PeekPacketNumber(EncryptionLevel::k1RTT).first;
  ASSERT_TRUE(h_->OnLossDetectionTimeout(*h_->GetLossDetectionTimeout()).has_value());
  const PacketNumber probe = Send(EncryptionLevel::k1RTT, kStart + seconds(1));
  ASSERT_GT(probe, skipped);
  ExpectProtocolViolation(
      Ack(EncryptionLevel::k1RTT, {{0, probe}}, kStart + seconds(2)),
      fmt::format("received an ACK for skipped packet number: {} (1-RTT)", skipped));
}

// A client must keep probing even with an empty flight. The server may have used up its
// amplification limit, and without another datagram from the client neither side could go on.
TEST_F(SentPacketHandlerTest, ClientProbesBeforeAddressValidationWithNothingInFlight) {
  Make(Perspective::kClient);
  Send(EncryptionLevel::kInitial, kStart);
  // The server's Initial ACK leaves nothing in flight, but its address validation is unseen.
  ASSERT_TRUE(Ack(EncryptionLevel::kInitial, {{0, 0}}, kStart + milliseconds(20)).has_value());
  const std::optional<base::Time> alarm = h_->GetLossDetectionTimeout();
  ASSERT_TRUE(alarm.has_value());
  EXPECT_EQ(trace_.set_timers.back().type, TimerType::kPTO);
  EXPECT_EQ(trace_.set_timers.back().level, EncryptionLevel::kInitial);
  ASSERT_TRUE(h_->OnLossDetectionTimeout(*alarm).has_value());
  EXPECT_EQ(h_->SendMode(*alarm), SendMode::kSendPTOInitial);
  EXPECT_FALSE(h_->QueueProbePacket(EncryptionLevel::kInitial)) << "nothing to resend: a PING";
  Send(EncryptionLevel::kInitial, *alarm);
  EXPECT_EQ(h_->SendMode(*alarm), SendMode::kSendAny) << "one probe in this case";

  // A Handshake ACK shows the server validated the address: no probing on an empty flight.
  Send(EncryptionLevel::kHandshake, *alarm);
  ASSERT_TRUE(Ack(EncryptionLevel::kHandshake, {{0, 0}}, *alarm + milliseconds(20)).has_value());
  // Acknowledges the Initial probe as well, so that no space has anything outstanding. An alarm
  // left after this could only come from the client still waiting for address validation.
  ASSERT_TRUE(Ack(EncryptionLevel::kInitial, {{1, 1}}, *alarm + milliseconds(20)).has_value());
  EXPECT_EQ(h_->GetLossDetectionTimeout(), std::nullopt);
  EXPECT_GT(trace_.canceled, 0);
}

TEST_F(SentPacketHandlerTest, ServerStopsAtThreeTimesTheBytesReceived) {
  Make(Perspective::kServer, /*client_address_validated=*/false);
  EXPECT_EQ(h_->SendMode(kStart), SendMode::kSendNone) << "nothing received yet";
  h_->ReceivedBytes(1200, kStart);
  // 1200 bytes received allow 3600 to be sent. Two packets of 1200 and one of 1199 make 3599, and
  // the single byte sent later reaches the limit, which already blocks: sending stops at the
  // limit, not beyond it.
  for (int i = 0; i < 2; ++i) Send(EncryptionLevel::kInitial, kStart, {.size = 1200});
  Send(EncryptionLevel::kInitial, kStart, {.size = 1199});
  EXPECT_EQ(h_->SendMode(kStart), SendMode::kSendAny) << "one byte short of the limit";
  ASSERT_TRUE(h_->GetLossDetectionTimeout().has_value());

  Send(EncryptionLevel::kInitial, kStart, {.size = 1});
  EXPECT_EQ(h_->SendMode(kStart), SendMode::kSendNone);
  EXPECT_EQ(h_->GetLossDetectionTimeout(), std::nullopt) << "a probe could not go out anyway";
  EXPECT_EQ(trace_.canceled, 1);

  // One byte more raises the limit to 3603, above the 3600 sent. The alarm has to be set again
  // here, since it was canceled at the limit and no send or ACK would bring it back.
  h_->ReceivedBytes(1, kStart + milliseconds(5));
  EXPECT_EQ(h_->SendMode(kStart), SendMode::kSendAny);
  EXPECT_TRUE(h_->GetLossDetectionTimeout().has_value()) << "more bytes rearm the alarm";

  // A Handshake packet from the client validates its address for good.
  Send(EncryptionLevel::kInitial, kStart, {.size = 100000});
  EXPECT_EQ(h_->SendMode(kStart), SendMode::kSendNone);
  handlers_.received
      ->ReceivedPacket(0, ECN::kNon, EncryptionLevel::kHandshake, kStart + milliseconds(6), true)
      .value();
  // Only the amplification limit is ruled out. With the 100000 bytes just sent still in flight,
  // the congestion window may decide the mode, so the test does not ask for a particular one.
  EXPECT_NE(h_->SendMode(kStart + milliseconds(6)), SendMode::kSendNone);
  EXPECT_TRUE(h_->GetLossDetectionTimeout().has_value());
}

TEST_F(SentPacketHandlerTest, TrackedPacketLimits) {
  // The Handshake space numbers without skips, so its slots are exactly the numbers sent; the
  // packets without ACK behind the first one keep slots open.
  PacketNumber last = Send(EncryptionLevel::kHandshake, kStart, {.size = 1});
  // Sends until the numbers 0 to `tracked` - 1 have been used. Packet 0 stays unacknowledged, so
  // the history cannot shrink from the front, and the packets are one byte long to keep the size
  // of the flight out of the result.
  const auto send_until = [&](PacketNumber tracked, base::Time t) {
    while (last + 1 < tracked) {
      last = Send(EncryptionLevel::kHandshake, t, {.ack_eliciting = false, .size = 1});
    }
  };
  send_until(19999, kStart);
  EXPECT_EQ(h_->SendMode(kStart), SendMode::kSendAny);
  send_until(20000, kStart);
  EXPECT_EQ(h_->SendMode(kStart), SendMode::kSendAck);

  // Probes still go out past the outstanding limit...
  const std::optional<base::Time> alarm = h_->GetLossDetectionTimeout();
  ASSERT_TRUE(alarm.has_value());
  ASSERT_TRUE(h_->OnLossDetectionTimeout(*alarm).has_value());
  EXPECT_EQ(h_->SendMode(*alarm), SendMode::kSendPTOHandshake);
  send_until(24999, *alarm);
  // Almost 5000 packets went out since the timeout and the probe is still due: packets without
  // frames do not count as probes.
  EXPECT_EQ(h_->SendMode(*alarm), SendMode::kSendPTOHandshake);
  // ...but not past the tracking limit.
  send_until(25000, *alarm);
  EXPECT_EQ(h_->SendMode(*alarm), SendMode::kSendNone);
}

TEST_F(SentPacketHandlerTest, RetrySetsTheRttFromTheFirstInitialButNotBelowFiveMs) {
  struct Case {
    const char* name;
    base::Duration retry_after;
    bool pto_first;
    // No value means that the Retry must leave the RTT without a sample.
    std::optional<base::Duration> want;
  };
  const Case cases[] = {
      {"fast Retry", milliseconds(2), false, milliseconds(5)},
      {"slow Retry", milliseconds(30), false, milliseconds(30)},
      {"Retry after a probe timeout: ambiguous, no sample", milliseconds(300), true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rtt_ = utils::RTTStats();
    // Packet numbers start over in each case, so frames recorded by the previous one would be
    // mistaken for this one's.
    frames_ = testing::FrameRecorder();
    Make(Perspective::kClient);
    Send(EncryptionLevel::kInitial, kStart);
    Send(EncryptionLevel::k0RTT, kStart);
    Send(EncryptionLevel::k0RTT, kStart);
    if (c.pto_first) {
      ASSERT_TRUE(h_->OnLossDetectionTimeout(*h_->GetLossDetectionTimeout()).has_value());
    }
    // Read after the optional timeout, so that numbers it may have used up are already behind
    // these values.
    const PacketNumber next_initial = h_->PeekPacketNumber(EncryptionLevel::kInitial).first;
    const PacketNumber next_app = h_->PeekPacketNumber(EncryptionLevel::k0RTT).first;
    const int canceled = trace_.canceled;

    h_->ResetForRetry(kStart + c.retry_after);
    if (c.want) {
      EXPECT_EQ(rtt_.SmoothedRTT(), *c.want);
    } else {
      EXPECT_EQ(rtt_.SmoothedRTT(), base::Duration::zero());
    }
    // Initial 0 comes back first, then 0-RTT 0 and 1. The list is the same after a probe timeout,
    // because the timeout alone hands back no frames; that takes QueueProbePacket.
    EXPECT_EQ(frames_.lost, (std::vector<PacketNumber>{0, 0, 1})) << "every frame goes back";
    EXPECT_EQ(trace_.pto_counts.back(), 0u);
    EXPECT_EQ(trace_.canceled, canceled + 1);
    EXPECT_EQ(h_->GetLossDetectionTimeout(), std::nullopt);
    // Numbers are never reused after a Retry.
    EXPECT_EQ(h_->PeekPacketNumber(EncryptionLevel::kInitial).first, next_initial);
    EXPECT_EQ(h_->PeekPacketNumber(EncryptionLevel::k0RTT).first, next_app);
    // Probes still due from the timeout go out as the new Initials.
    EXPECT_EQ(h_->SendMode(kStart + c.retry_after),
              c.pto_first ? SendMode::kSendPTOInitial : SendMode::kSendAny);
    // The first Initial went out as 0 before the Retry, but the new space no longer knows it. A
    // late ACK for it is treated like one for a number never sent.
    ExpectProtocolViolation(
        Ack(EncryptionLevel::kInitial, {{0, 0}}, kStart + c.retry_after + milliseconds(1)),
        "received ACK for an unsent packet");
  }
}

TEST_F(SentPacketHandlerTest, DroppingZeroRttKeepsTheOneRttPackets) {
  // Three numbers: the first skip comes later.
  Send(EncryptionLevel::k0RTT, kStart);
  Send(EncryptionLevel::k0RTT, kStart);
  Send(EncryptionLevel::k1RTT, kStart);
  ASSERT_EQ(trace_.metrics.back().bytes_in_flight, 3 * kMss);
  h_->DropPackets(EncryptionLevel::k0RTT, kStart);
  // 0-RTT and 1-RTT share one number space, so this ACK also covers the dropped packets 0 and 1.
  // They are passed over: no error, and no call to their frames' owners.
  ASSERT_TRUE(Ack(EncryptionLevel::k1RTT, {{0, 2}}, kStart + milliseconds(10)).has_value());
  EXPECT_EQ(frames_.acked, (std::vector<PacketNumber>{2}));
  EXPECT_TRUE(frames_.lost.empty()) << "rejected 0-RTT data is not a loss";
  EXPECT_EQ(trace_.metrics.back().bytes_in_flight, 0);
}

TEST_F(SentPacketHandlerTest, DroppingTheHandshakeSpaceConfirmsTheHandshake) {
  Make(Perspective::kClient);
  // One packet in each space, all sent at the same time, so the level of the alarm shows which
  // spaces take part in the probe timeout as the others are dropped.
  Send(EncryptionLevel::kInitial, kStart);
  Send(EncryptionLevel::kHandshake, kStart);
  Send(EncryptionLevel::k1RTT, kStart);
  // Before confirmation application data takes no part in the probe timeout.
  ASSERT_TRUE(h_->GetLossDetectionTimeout().has_value());
  EXPECT_EQ(trace_.set_timers.back().level, EncryptionLevel::kInitial);
  h_->DropPackets(EncryptionLevel::kInitial, kStart);
  EXPECT_EQ(trace_.set_timers.back().level, EncryptionLevel::kHandshake);
  h_->DropPackets(EncryptionLevel::kHandshake, kStart);
  EXPECT_EQ(trace_.set_timers.back().level, EncryptionLevel::k1RTT);
  h_->DropPackets(EncryptionLevel::kHandshake, kStart);  // twice is harmless
  EXPECT_EQ(trace_.metrics.back().bytes_in_flight, 3 * kMss)
      << "only sends and ACKs report metrics";
  EXPECT_TRUE(frames_.lost.empty());
  EXPECT_TRUE(frames_.acked.empty());
  // The dropped spaces' bytes left the flight: one packet's worth is left to acknowledge.
  ASSERT_TRUE(Ack(EncryptionLevel::k1RTT, {{0, 0}}, kStart + milliseconds(10)).has_value());
  EXPECT_EQ(trace_.metrics.back().bytes_in_flight, 0);
}

TEST_F(SentPacketHandlerTest, PathProbesStayOutOfTheFlightAndTimeOutAfterOneSecond) {
  ConfirmHandshake(kStart);
  Send(EncryptionLevel::k1RTT, kStart, {.path_probe = true});
  EXPECT_EQ(h_->SendMode(kStart), SendMode::kSendAny);
  // An ordinary packet without an RTT sample would arm a probe timeout after 200 ms. One second
  // shows that the path probe is timed separately.
  ASSERT_EQ(h_->GetLossDetectionTimeout(), kStart + seconds(1));
  EXPECT_EQ(trace_.set_timers.back().type, TimerType::kPathProbe);
  EXPECT_EQ(static_cast<int>(trace_.metrics.size()), 0)
      << "a path probe is not traced as in flight";

  // An acknowledged probe is no RTT sample for this path.
  const PacketNumber acked_probe = Send(EncryptionLevel::k1RTT, kStart, {.path_probe = true});
  ASSERT_TRUE(Ack(EncryptionLevel::k1RTT, {{acked_probe, acked_probe}}, kStart + milliseconds(30))
                  .has_value());
  EXPECT_EQ(frames_.acked, (std::vector<PacketNumber>{acked_probe}));
  EXPECT_EQ(rtt_.SmoothedRTT(), base::Duration::zero());

  ASSERT_TRUE(h_->OnLossDetectionTimeout(kStart + seconds(1)).has_value());
  // Only the first probe is left to time out, as the second one was acknowledged.
  EXPECT_EQ(frames_.lost, (std::vector<PacketNumber>{0}));
  EXPECT_TRUE(trace_.lost.empty()) << "lost path probes are not traced";
  EXPECT_EQ(h_->GetLossDetectionTimeout(), std::nullopt);
}

TEST_F(SentPacketHandlerTest, LowestNotConfirmedAckedFollowsAcknowledgedAcks) {
  // The method belongs to the tracker interface, not to SentPacketHandler. The cast relies on
  // NewAckHandler building a sentPacketHandler.
  auto& tracker = static_cast<sentPacketHandler&>(*h_);
  EXPECT_EQ(tracker.GetLowestPacketNotConfirmedAcked(), 0);
  Send(EncryptionLevel::k1RTT, kStart, {.largest_acked = 7});
  Send(EncryptionLevel::k1RTT, kStart, {.largest_acked = 5});
  Send(EncryptionLevel::kHandshake, kStart, {.largest_acked = 20});
  ASSERT_TRUE(Ack(EncryptionLevel::kHandshake, {{0, 0}}, kStart + milliseconds(5)).has_value());
  EXPECT_EQ(tracker.GetLowestPacketNotConfirmedAcked(), 0) << "only 1-RTT ACKs count";
  ASSERT_TRUE(Ack(EncryptionLevel::k1RTT, {{0, 1}}, kStart + milliseconds(5)).has_value());
  // The packets carried ACKs up to 7 and up to 5. The higher one wins, whatever the order, and the
  // result is the number after it: 7 + 1 = 8.
  EXPECT_EQ(tracker.GetLowestPacketNotConfirmedAcked(), 8);
}

TEST_F(SentPacketHandlerTest, EcnMarks) {
  EXPECT_EQ(h_->ECNMode(true), ECN::kUnsupported) << "ECN not enabled";
  Make(Perspective::kServer, true, /*ecn=*/true);
  EXPECT_EQ(h_->ECNMode(false), ECN::kNon) << "long-header packets are never marked";
  EXPECT_EQ(h_->ECNMode(true), ECN::kECT0) << "the validator starts testing";
}

// Notes a frame by its offset, which the tests make unique, and returns it to the pool. The
// handler owns each frame it is given, so the offset is read before the frame is moved away.
class StreamRecorder final : public StreamFrameHandler {
 public:
  void OnAcked(std::unique_ptr<wire::StreamFrame> f) override {
    acked.push_back(f->Offset);
    wire::StreamFrame::PutBack(std::move(f));
  }
  void OnLost(std::unique_ptr<wire::StreamFrame> f) override {
    lost.push_back(f->Offset);
    wire::StreamFrame::PutBack(std::move(f));
  }
  std::vector<ByteCount> acked;
  std::vector<ByteCount> lost;
};

TEST_F(SentPacketHandlerTest, StreamFramesGoToTheirStreamsOrBackToThePool) {
  StreamRecorder stream;
  // Calls SentPacket directly because Send passes no stream frames. Each packet carries an owned
  // stream frame, one without an owner and an ordinary frame, so all three kinds meet the same
  // ACK.
  const auto send = [&](base::Time t, ByteCount offset) {
    std::vector<StreamFrame> stream_frames;
    auto owned = wire::GetStreamFrame();
    owned->Offset = offset;
    stream_frames.push_back({.frame = std::move(owned), .handler = &stream});
    // Without an owner a pooled frame goes back to its pool.
    stream_frames.push_back({.frame = wire::GetStreamFrame(), .handler = nullptr});
    const PacketNumber pn = h_->PopPacketNumber(EncryptionLevel::k1RTT);
    h_->SentPacket(t, pn, protocol::kInvalidPacketNumber, std::move(stream_frames), frames_.One(pn),
                   EncryptionLevel::k1RTT, ECN::kNon, kMss, false, false);
    return pn;
  };
  ConfirmHandshake(kStart);
  const PacketNumber first = send(kStart, 100);
  std::vector<PacketNumber> later;
  for (ByteCount offset : {200, 300, 400}) later.push_back(send(kStart + milliseconds(1), offset));
  // The third later packet is at least 3 above `first`, which is therefore lost by the packet
  // threshold in the same call. RangesOf is needed because the number generator may skip one of
  // the numbers in between.
  ASSERT_TRUE(Ack(EncryptionLevel::k1RTT, RangesOf(later), kStart + milliseconds(30)).has_value());
  EXPECT_EQ(stream.acked, (std::vector<ByteCount>{200, 300, 400}));
  EXPECT_EQ(frames_.acked, later);
  EXPECT_EQ(stream.lost, (std::vector<ByteCount>{100}));
  EXPECT_EQ(frames_.lost, (std::vector<PacketNumber>{first}));
}

// The same script on several handlers: two losses of a whole flight 20 ms apart, then the
// number of full-size packets the pacer lets out at one instant.
struct Regime {
  // The congestion window in bytes after both losses.
  ByteCount cwnd;
  // Packets sent at one instant before the pacer stopped them.
  int burst;
  friend bool operator==(const Regime&, const Regime&) = default;
};

class RegimeTest : public SentPacketHandlerTest {
 protected:
  Regime RunScript(base::Time start) {
    base::Time t = start;
    for (int round = 0; round < 2; ++round) {
      const PacketNumber lost = Send(EncryptionLevel::k1RTT, t);
      // The acknowledged packet is at most two numbers above the lost one, even across a skip.
      // That is below the packet threshold, so the loss has to come from the alarm.
      const PacketNumber acked = Send(EncryptionLevel::k1RTT, t);
      EXPECT_TRUE(Ack(EncryptionLevel::k1RTT, {{acked, acked}}, t + milliseconds(10)).has_value());
      const std::optional<base::Time> loss_time = h_->GetLossDetectionTimeout();
      EXPECT_TRUE(loss_time.has_value());
      // The congestion controller reads this clock rather than the time passed to the call, so it
      // must be moved first for the loss to be seen at the right moment.
      clock_.Set(*loss_time);
      EXPECT_TRUE(h_->OnLossDetectionTimeout(*loss_time).has_value());
      EXPECT_EQ(frames_.lost.back(), lost);
      t += milliseconds(20);
    }
    clock_.Set(t);
    Regime r{.cwnd = 0, .burst = 0};
    // The bound of 1000 ends the loop if the pacer never stops it. The check after the loop makes
    // sure that pacing, and not a full congestion window, ended the burst.
    while (h_->SendMode(t) == SendMode::kSendAny && r.burst < 1000) {
      Send(EncryptionLevel::k1RTT, t);
      ++r.burst;
    }
    EXPECT_EQ(h_->SendMode(t), SendMode::kSendPacingLimited);
    // Sending does not move the window: the last report shows it after both losses.
    r.cwnd = trace_.metrics.back().cwnd;
    return r;
  }
};

TEST_F(RegimeTest, GamingModeSelectsCubicAndGamingPacingUntilAMigration) {
  const GamingModeFlags gaming{.DatagramsEnabled = true, .AutoGamingMode = true};
  const GamingModeFlags datagrams_only{.DatagramsEnabled = true, .AutoGamingMode = false};

  // Each run starts 60 s later on the shared clock with new RTT statistics and a new handler. The
  // script works with times relative to its start, so equal settings must give equal results.
  const auto fresh = [&](const GamingModeFlags* flags) {
    rtt_ = utils::RTTStats();
    clock_.Set(clock_.Now() + seconds(60));
    Make(Perspective::kServer, true, false, flags);
    ConfirmHandshake(clock_.Now());
    return RunScript(clock_.Now());
  };
  const Regime normal = fresh(nullptr);
  // Datagrams alone change nothing: AutoGamingMode has to be on as well for the other regime.
  EXPECT_EQ(fresh(&datagrams_only), normal);
  const Regime gaming_regime = fresh(&gaming);
  EXPECT_GT(gaming_regime.cwnd, normal.cwnd) << "CUBIC backs off less on the second cut";
  EXPECT_GT(gaming_regime.burst, normal.burst) << "gaming pacing allows larger bursts";

  // A migrating gaming connection continues like a fresh normal one.
  rtt_ = utils::RTTStats();
  // Numbers start again at 0 in the new handler, so losses recorded in the earlier runs could be
  // taken for the probe counted below.
  frames_ = testing::FrameRecorder();
  const base::Time t = clock_.Now() + seconds(60);
  clock_.Set(t);
  Make(Perspective::kServer, true, false, &gaming);
  ConfirmHandshake(t);
  Send(EncryptionLevel::k1RTT, t);
  // Gives the connection an RTT sample, so that the zero after the migration shows a reset and not
  // a value that was never set.
  ASSERT_TRUE(Ack(EncryptionLevel::k1RTT, {{0, 0}}, t + milliseconds(10)).has_value());
  const PacketNumber probe =
      Send(EncryptionLevel::k1RTT, t + milliseconds(10), {.path_probe = true});
  const PacketNumber pending = Send(EncryptionLevel::k1RTT, t + milliseconds(10));
  h_->MigratedPath(t + milliseconds(10), kMss);
  EXPECT_EQ(frames_.lost.back(), pending) << "what was in flight is sent again";
  EXPECT_EQ(std::count(frames_.lost.begin(), frames_.lost.end(), probe), 0)
      << "the old path's probe is dropped";
  EXPECT_EQ(rtt_.SmoothedRTT(), base::Duration::zero());
  EXPECT_EQ(h_->GetLossDetectionTimeout(), std::nullopt) << "nothing left in flight";
  clock_.Set(t + seconds(60));
  // Equality covers both window and burst, so the migration must have replaced the congestion
  // controller and its pacing, not just the RTT.
  EXPECT_EQ(RunScript(clock_.Now()), normal);
}

}  // namespace
}  // namespace quic::ackhandler
