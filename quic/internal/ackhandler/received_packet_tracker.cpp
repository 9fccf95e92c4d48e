/*
 * Decides when received packets are acknowledged and fills in the ACK frame. A packet is first
 * recorded by the base class, which counts ECN marks and notes whether an ACK is owed; the
 * application-data tracker then either queues an ACK or sets the alarm. GetAckFrame takes the ACK
 * out and starts the next batch. The frame kept in lastAck_ doubles as the record of what the peer
 * was last told, and the gap checks compare against it.
 */
#include "quic/internal/ackhandler/received_packet_tracker.h"

#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace quic::ackhandler {

using protocol::ECN;
using protocol::PacketNumber;

base::Result<void> receivedPacketTracker::ReceivedPacket(PacketNumber pn, ECN ecn,
                                                         bool ack_eliciting) {
  // Comes before the counters, so a duplicate adds nothing to the ECN counts and cannot make an
  // ACK due.
  if (!packetHistory_.ReceivedPacket(pn)) {
    return std::unexpected(base::Error(fmt::format(
        "recevedPacketTracker BUG: ReceivedPacket called for old / duplicate packet {}", pn)));
  }
  switch (ecn) {
    case ECN::kECT0:
      ++ect0_;
      break;
    case ECN::kECT1:
      ++ect1_;
      break;
    case ECN::kCE:
      ++ecnce_;
      break;
    case ECN::kUnsupported:
    case ECN::kNon:
      break;
  }
  if (ack_eliciting) hasNewAck_ = true;
  return {};
}

wire::AckFrame* receivedPacketTracker::GetAckFrame() {
  // Packets that elicit no ACK are only listed in the next ACK that something else causes.
  if (!hasNewAck_) return nullptr;
  // Refilled in place, so a pointer handed out earlier now shows the new contents. Once set,
  // lastAck_ also tells the subclass that the first ACK has been built.
  wire::AckFrame& ack = lastAck_ ? *lastAck_ : lastAck_.emplace();
  ack.Reset();
  // Running totals for the space; they are not set back after an ACK.
  ack.ECT0 = ect0_;
  ack.ECT1 = ect1_;
  ack.ECNCE = ecnce_;
  packetHistory_.AppendAckRanges(ack.AckRanges);
  hasNewAck_ = false;
  return &ack;
}

appDataReceivedPacketTracker::appDataReceivedPacketTracker(utils::Logger logger, bool gaming_mode)
    : maxAckDelay_(gaming_mode ? kGamingMaxAckDelay : kMaxAckDelay),
      isDatagramOptimized_(gaming_mode),
      logger_(std::move(logger)) {}

base::Result<void> appDataReceivedPacketTracker::ReceivedPacket(PacketNumber pn, ECN ecn,
                                                                base::Time rcv_time,
                                                                bool ack_eliciting) {
  // Has to run first: hasNewMissingPackets reads the history with `pn` already in it. On an error
  // the delay state stays as it was.
  if (auto r = receivedPacketTracker::ReceivedPacket(pn, ecn, ack_eliciting); !r) return r;
  // A reordered, lower packet leaves the time alone, since the ACK delay is measured from the
  // largest packet.
  if (pn >= largestObserved_) {
    largestObserved_ = pn;
    largestObservedRcvdTime_ = rcv_time;
  }
  if (!ack_eliciting) return {};
  ++ackElicitingPacketsReceivedSinceLastAck_;
  const bool was_missing = isMissing(pn);
  // Once queued, the ACK stays queued until GetAckFrame takes it, and later packets set no alarm.
  if (!ackQueued_ && shouldQueueACK(pn, ecn, was_missing)) {
    ackQueued_ = true;
    ackAlarm_.reset();
  }
  if (!ackQueued_) {
    // Each ACK-eliciting packet that queues nothing pushes the alarm to its own deadline.
    ackAlarm_ = rcv_time + maxAckDelay_;
    if (logger_.Debug()) {
      logger_.Debugf("\tSetting ACK timer to max ack delay: {}",
                     base::DurationString(maxAckDelay_));
    }
  }
  return {};
}

bool appDataReceivedPacketTracker::isMissing(PacketNumber pn) const {
  // The last ACK may still show gaps below ignoreBelow_, so those numbers are excluded here.
  if (!lastAck_ || pn < ignoreBelow_) return false;
  return pn < lastAck_->LargestAcked() && !lastAck_->AcksPacket(pn);
}

bool appDataReceivedPacketTracker::hasNewMissingPackets() const {
  if (!lastAck_) return false;
  const wire::AckRange highest = packetHistory_.GetHighestAckRange();
  // After an ACK up to 3, packet 5 gives the range 5-5, and 5 > 4 reports the hole. If 6 follows,
  // the range 5-6 has length 2, so the same hole does not queue again.
  return highest.Smallest > lastAck_->LargestAcked() + 1 && highest.Len() == 1;
}

bool appDataReceivedPacketTracker::shouldQueueACK(PacketNumber pn, ECN ecn,
                                                  bool was_missing) const {
  if (!lastAck_) {
    logger_.Debugf("\tQueueing ACK because the first packet should be acknowledged.");
    return true;
  }
  if (was_missing) {
    logger_.Debugf("\tQueueing ACK because packet {} was missing before.", pn);
    return true;
  }
  const int threshold = isDatagramOptimized_ ? kGamingPacketsBeforeAck : kPacketsBeforeAck;
  // The count already includes the current packet, so in normal mode the second one since the last
  // ACK reaches the threshold.
  if (ackElicitingPacketsReceivedSinceLastAck_ >= threshold) {
    logger_.Debugf(
        "\tQueueing ACK because {} packets were received after the last ACK (using threshold: "
        "{}).",
        ackElicitingPacketsReceivedSinceLastAck_, threshold);
    return true;
  }
  if (hasNewMissingPackets()) {
    logger_.Debugf("\tQueuing ACK because there's a new missing packet to report.");
    return true;
  }
  if (ecn == ECN::kCE) {
    logger_.Debugf("\tQueuing ACK because the packet was ECN-CE marked.");
    return true;
  }
  return false;
}

void appDataReceivedPacketTracker::IgnoreBelow(PacketNumber pn) {
  if (pn <= ignoreBelow_) return;
  ignoreBelow_ = pn;
  packetHistory_.DeleteBelow(pn);
  logger_.Debugf("\tIgnoring all packets below {}.", pn);
}

wire::AckFrame* appDataReceivedPacketTracker::GetAckFrame(base::Time now, bool only_if_queued) {
  if (only_if_queued && !ackQueued_) {
    // The deadline is inclusive: an alarm set for exactly `now` has expired.
    if (!ackAlarm_ || *ackAlarm_ > now) return nullptr;
    logger_.Debugf("Sending ACK because the ACK timer expired.");
  }
  wire::AckFrame* ack = receivedPacketTracker::GetAckFrame();
  if (ack == nullptr) return nullptr;
  const base::Duration delay = now - largestObservedRcvdTime_;
  // `now` can lie before the receive time; received at 20 ms and asked at 15 ms would give -5 ms,
  // which becomes 0.
  ack->DelayTime = delay < base::Duration(0) ? base::Duration(0) : delay;
  // Also runs when the ACK merely rode along with another packet, so the next batch counts from
  // zero.
  ackQueued_ = false;
  ackAlarm_.reset();
  ackElicitingPacketsReceivedSinceLastAck_ = 0;
  return ack;
}

}  // namespace quic::ackhandler
