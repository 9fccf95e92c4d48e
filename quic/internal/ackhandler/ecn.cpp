/*
 * Chooses the ECN mark for short-header packets and judges from ACKs and losses whether the path
 * delivers those marks. The sender asks Mode for a mark and then reports the packet to SentPacket,
 * which counts it and ends testing after the tenth; HandleNewlyAcked and LostPacket then settle on
 * capable or failed. The packet numbers recorded at these moves let a later ACK be checked against
 * the marks sent without a record per packet. No path leads out of the failed state.
 */
#include "quic/internal/ackhandler/ecn.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "quic/internal/protocol/panic.h"

namespace quic::ackhandler {
namespace {

using logging::ECNState;
using logging::ECNStateTrigger;
using protocol::ECN;
using protocol::kInvalidPacketNumber;
using protocol::PacketNumber;

constexpr int64_t kNumECNTestingPackets = 10;

}  // namespace

ecnTracker::ecnTracker(const logging::ConnectionTracer* tracer, utils::Logger logger)
    : tracer_(tracer), logger_(std::move(logger)) {}

void ecnTracker::trace(ECNState state, ECNStateTrigger trigger) const {
  if (tracer_ != nullptr && tracer_->ECNStateUpdated) tracer_->ECNStateUpdated(state, trigger);
}

void ecnTracker::fail(ECNStateTrigger trigger) {
  trace(ECNState::kFailed, trigger);
  state_ = State::kFailed;
}

bool ecnTracker::isTestingPacket(PacketNumber pn) const {
  return firstTestingPacket_ != kInvalidPacketNumber && pn >= firstTestingPacket_ &&
         (lastTestingPacket_ == kInvalidPacketNumber || pn <= lastTestingPacket_);
}

ECN ecnTracker::ecnMarking(PacketNumber pn) const {
  if (firstTestingPacket_ == kInvalidPacketNumber || pn < firstTestingPacket_) return ECN::kNon;
  // When an ACK confirms the path during testing, lastTestingPacket_ stays unset and every number
  // from the first testing packet on counts as ECT(0). Otherwise, with testing packets 0 to 9 and
  // a first capable packet 12, numbers 5 and 12 give ECT(0) and 10 gives Not-ECT.
  if (lastTestingPacket_ == kInvalidPacketNumber || pn <= lastTestingPacket_) return ECN::kECT0;
  if (firstCapablePacket_ == kInvalidPacketNumber || pn < firstCapablePacket_) return ECN::kNon;
  return ECN::kECT0;
}

ECN ecnTracker::Mode() {
  switch (state_) {
    case State::kInitial:
      // Asking for the first mark starts testing, so the state is already kTesting when SentPacket
      // reports that packet and it is counted.
      trace(ECNState::kTesting, ECNStateTrigger::kNone);
      state_ = State::kTesting;
      return ECN::kECT0;
    case State::kTesting:
    case State::kCapable:
      return ECN::kECT0;
    case State::kUnknown:
    case State::kFailed:
      return ECN::kNon;
  }
  protocol::Panic(fmt::format("unknown ECN state: {}", static_cast<int>(state_)));
}

void ecnTracker::SentPacket(PacketNumber pn, ECN ecn) {
  switch (ecn) {
    case ECN::kNon:
      return;
    case ECN::kECT0:
      ++numSentECT0_;
      break;
    case ECN::kECT1:
      ++numSentECT1_;
      break;
    case ECN::kUnsupported:
      // Only a path that failed validation falls back to a socket without ECN.
      if (state_ != State::kFailed) protocol::Panic("didn't expect ECN to be unsupported");
      break;
    default:
      protocol::Panic(
          fmt::format("sent packet with unexpected ECN marking: {}", protocol::String(ecn)));
  }

  // The next packet's number is not known when an ACK confirms the path, so the capable range
  // starts at the first marked packet sent afterwards.
  if (state_ == State::kCapable && firstCapablePacket_ == kInvalidPacketNumber) {
    firstCapablePacket_ = pn;
  }
  if (state_ != State::kTesting) return;
  ++numSentTesting_;
  if (firstTestingPacket_ == kInvalidPacketNumber) firstTestingPacket_ = pn;
  // The packet that reaches the limit is still a testing packet: numbering from 0,
  // lastTestingPacket_ becomes 9 and Mode answers Not-ECT for packet 10.
  if (numSentECT0_ + numSentECT1_ >= kNumECNTestingPackets) {
    trace(ECNState::kUnknown, ECNStateTrigger::kNone);
    state_ = State::kUnknown;
    lastTestingPacket_ = pn;
  }
}

void ecnTracker::LostPacket(PacketNumber pn) {
  if (state_ != State::kTesting && state_ != State::kUnknown) return;
  if (!isTestingPacket(pn)) return;
  ++numLostTesting_;
  // While testing packets are still going out, a loss proves nothing yet.
  if (state_ != State::kUnknown) return;
  // Must come before the mangling check, whose sum is met here too: with 10 sent and 10 lost, 0 +
  // 10 is not below 10, and the wrong trigger would be reported.
  if (numLostTesting_ >= numSentTesting_) {
    logger_.Debugf("Disabling ECN. All testing packets were lost.");
    fail(ECNStateTrigger::kAllTestingPacketsLost);
    return;
  }
  failIfMangled();
}

// Both callers wait for kUnknown, when no more marked packets go out and the sent counts stand
// still. Nine lost and one CE reach 10 of 10 and fail the path; nine lost and one ECT(0) stay at
// 9.
bool ecnTracker::failIfMangled() {
  // Every testing packet came back CE or not at all: the path rewrites marks instead of
  // carrying them.
  if (numAckedECNCE_ + numLostTesting_ < numSentECT0_ + numSentECT1_) return false;
  fail(ECNStateTrigger::kManglingDetected);
  return true;
}

bool ecnTracker::HandleNewlyAcked(std::span<const PacketNumber> ackedPacketNumbers, int64_t ect0,
                                  int64_t ect1, int64_t ecnce) {
  if (state_ == State::kFailed) return false;

  if (ect0 > numSentECT0_ || ect1 > numSentECT1_) {
    logger_.Debugf(
        "Disabling ECN. Received more ECT(0) / ECT(1) acknowledgements than packets sent.");
    fail(ECNStateTrigger::kMoreECNCountsThanSent);
    return false;
  }

  const auto ackedECT0 = static_cast<int64_t>(std::ranges::count_if(
      ackedPacketNumbers, [this](PacketNumber pn) { return ecnMarking(pn) == ECN::kECT0; }));
  if (ackedECT0 > 0 && ect0 == 0 && ect1 == 0 && ecnce == 0) {
    logger_.Debugf(
        "Disabling ECN. ECN-marked packet acknowledged, but no ECN counts on ACK frame.");
    fail(ECNStateTrigger::kACKWithoutECNCounts);
    return false;
  }

  // The ACK's counts are running totals, so the difference from the last accepted ACK is what this
  // one adds. An ECT(0) total going from 2 to 1 gives -1.
  const int64_t newECT0 = ect0 - numAckedECT0_;
  const int64_t newECT1 = ect1 - numAckedECT1_;
  const int64_t newECNCE = ecnce - numAckedECNCE_;
  if (newECT0 < 0 || newECT1 < 0 || newECNCE < 0) {
    logger_.Debugf("Disabling ECN. ECN counts decreased unexpectedly.");
    fail(ECNStateTrigger::kCountsDecreased);
    return false;
  }
  // New CE counts are added because a router signals congestion by changing ECT(0) to CE. Three
  // marked packets acknowledged with one new ECT(0) and one new CE give 2 < 3.
  if (newECT0 + newECNCE < ackedECT0) {
    logger_.Debugf("Disabling ECN. Received less ECT(0) + ECN-CE than packets sent with ECT(0).");
    fail(ECNStateTrigger::kFewerNewCountsThanAcked);
    return false;
  }
  // Stored before the mangling check, which reads numAckedECNCE_ and has to include this ACK.
  numAckedECT0_ = ect0;
  numAckedECT1_ = ect1;
  numAckedECNCE_ = ecnce;

  if (state_ == State::kUnknown && failIfMangled()) return false;

  // A rise in CE alone does not confirm the path; an ECT count must grow in an ACK that also
  // covers a testing packet.
  if ((state_ == State::kTesting || state_ == State::kUnknown) && (newECT0 > 0 || newECT1 > 0) &&
      std::ranges::any_of(ackedPacketNumbers,
                          [this](PacketNumber pn) { return isTestingPacket(pn); })) {
    logger_.Debugf("ECN capability confirmed.");
    trace(ECNState::kCapable, ECNStateTrigger::kNone);
    state_ = State::kCapable;
  }
  // The state may have changed just above, so the ACK that confirms the path can itself signal
  // congestion.
  return state_ == State::kCapable && newECNCE > 0;
}

}  // namespace quic::ackhandler
