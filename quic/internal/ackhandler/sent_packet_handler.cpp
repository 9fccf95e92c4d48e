/*
 * Tracks what a QUIC connection has sent in three packet number spaces and works out what was
 * delivered, what was lost, when to probe and what may go out next. PopPacketNumber hands out a
 * number and SentPacket stores the packet's record with its frames. ReceivedAck takes acknowledged
 * records out, samples the round trip time, runs loss detection and then credits the congestion
 * controller, while frames return to their owners as acked or lost. These paths share the bytes in
 * flight, the PTO count and the pending probes, from which setLossDetectionTimer derives a single
 * alarm and SendMode its answer.
 */
#include "quic/internal/ackhandler/sent_packet_handler.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "quic/internal/congestion/cubic_sender.h"
#include "quic/internal/protocol/panic.h"
#include "quic/internal/qerr/errors.h"

namespace quic::ackhandler {
namespace {

using logging::TimerType;
using protocol::ByteCount;
using protocol::ECN;
using protocol::EncryptionLevel;
using protocol::kInvalidPacketNumber;
using protocol::PacketNumber;

// Before the peer's address is validated a server sends at most this many times what it got.
constexpr ByteCount kAmplificationFactor = 3;
// Counted in history slots over all spaces: past the first nothing may be sent, past the
// second only acknowledgements, so that a peer that stops acknowledging cannot make the
// history grow without bound.
constexpr int kMaxTrackedSentPackets = 25000;
// Between this limit and the one above, SendMode still lets acknowledgements and PTO probes
// through, which leaves 5000 slots for them.
constexpr int kMaxOutstandingSentPackets = 20000;
// A packet is lost once this many later packets were acknowledged (RFC 9002, section 6.1.1).
constexpr PacketNumber kPacketThreshold = 3;
// Multiplies the larger of the latest and the smoothed round trip time. With 80 ms and 100 ms, a
// packet counts as lost 112.5 ms after it was sent, once a later one is acknowledged.
constexpr double kTimeThreshold = 9.0 / 8;
// Fixed rather than derived from the round trip time, because a probe travels another path than
// the one rttStats_ measures.
constexpr base::Duration kPathProbeLossTimeout = base::seconds(1);
// Both the ceiling of the exponential backoff and the value getScaledPTO falls back to when the
// backoff cannot be computed.
constexpr base::Duration kMaxPTODuration = base::seconds(60);
// A Retry arrives faster than any real round trip would; a smaller sample would make every
// later timer fire too early.
constexpr base::Duration kMinRTTAfterRetry = base::milliseconds(5);
// Counted in packets and multiplied by the datagram size in RenoSender: with 1200-byte datagrams
// the window starts at 480,000 bytes.
constexpr ByteCount kInitialCongestionWindowPackets = 400;
constexpr PacketNumber kSkipPeriod = 256;
constexpr PacketNumber kMaxSkipPeriod = 128 * 1024;

// Used for Initial and Handshake packets, whose numbers follow each other without deliberate gaps.
std::unique_ptr<packetNumberGenerator> Sequential(PacketNumber initial) {
  return std::make_unique<sequentialPacketNumberGenerator>(initial);
}

// Used for application data. The generator leaves out a number now and then, and
// detectAndRemoveAckedPackets treats an ACK for such a number as a protocol violation, which
// exposes a peer that acknowledges packets it never received.
std::unique_ptr<packetNumberGenerator> Skipping(PacketNumber initial) {
  return std::make_unique<skippingPacketNumberGenerator>(initial, kSkipPeriod, kMaxSkipPeriod);
}

// Shared by the constructor and MigratedPath, so that a new path starts with the same kind of
// controller and the same initial window in packets. The sender is given the clock and the RTT
// statistics by reference, so both must outlive it.
std::unique_ptr<congestion::cubicSender> RenoSender(base::Clock& clock,
                                                    const utils::RTTStats& rttStats,
                                                    ByteCount maxDatagramSize,
                                                    const logging::ConnectionTracer* tracer) {
  return congestion::newCubicSender(clock, rttStats, /*reno=*/true, maxDatagramSize,
                                    kInitialCongestionWindowPackets * maxDatagramSize, tracer);
}

// Wraps the message as a transport error, so that a misbehaving peer is told apart from the plain
// base::Error values used here for internal bugs.
base::Error ProtocolViolation(std::string message) {
  return qerr::ToError(qerr::TransportError{
      .ErrorCode = qerr::TransportErrorCode::kProtocolViolation,
      .ErrorMessage = std::move(message),
  });
}

// Regular packets were really sent as they are; placeholders only hold a number.
bool IsRegular(const packet& p) { return !p.skippedPacket && !p.isPathProbePacket; }

// Tells each frame's owner of its fate, handing the frame over; frames without an owner are
// dropped, and STREAM frames without one go back to their pool.
void HandOverFrames(packet& p, bool acked) {
  // The frame is moved into the callback, so each one is reported once and the record must not be
  // read for its frames afterwards.
  for (Frame& f : p.Frames) {
    if (f.handler == nullptr) continue;
    if (acked) {
      f.handler->OnAcked(std::move(f.frame));
    } else {
      f.handler->OnLost(std::move(f.frame));
    }
  }
  for (StreamFrame& f : p.StreamFrames) {
    // Without an owner nobody would return the frame to its pool. The null check covers entries
    // that hold no frame at all.
    if (f.handler == nullptr) {
      if (f.frame) wire::StreamFrame::PutBack(std::move(f.frame));
    } else if (acked) {
      f.handler->OnAcked(std::move(f.frame));
    } else {
      f.handler->OnLost(std::move(f.frame));
    }
  }
  // clear() drops the moved-from entries but keeps the vectors' capacity, which takeFrames later
  // passes to the sender.
  p.Frames.clear();
  p.StreamFrames.clear();
}

std::string TimeString(base::Time t) { return base::DurationString(t.time_since_epoch()); }

// Swaps rather than moves: the record's lists are empty but keep the storage of its last use,
// which the sender fills next instead of allocating.
void takeFrames(packet& p, std::vector<StreamFrame>& streamFrames, std::vector<Frame>& frames) {
  p.StreamFrames.swap(streamFrames);
  p.Frames.swap(frames);
}

}  // namespace

// The two address flags start out mirrored. A server takes it as given that the client does not
// wait for validation, but must itself earn the right to send freely unless clientAddressValidated
// is set. A client is never amplification limited, but has to assume that the server still is.
sentPacketHandler::sentPacketHandler(PacketNumber initialPN, ByteCount initialMaxDatagramSize,
                                     utils::RTTStats& rttStats, bool clientAddressValidated,
                                     bool enableECN, protocol::Perspective pers,
                                     const logging::ConnectionTracer* tracer, utils::Logger logger,
                                     bool gamingMode, base::Clock& clock)
    : initialPackets_(std::in_place, Sequential(initialPN)),
      handshakePackets_(std::in_place, Sequential(0)),
      appDataPackets_(Skipping(0)),
      peerCompletedAddressValidation_(pers == protocol::Perspective::kServer),
      peerAddressValidated_(pers == protocol::Perspective::kClient || clientAddressValidated),
      rttStats_(rttStats),
      enableECN_(enableECN),
      perspective_(pers),
      tracer_(tracer),
      logger_(std::move(logger)),
      clock_(clock) {
  std::unique_ptr<congestion::cubicSender> sender =
      RenoSender(clock, rttStats, initialMaxDatagramSize, tracer);
  if (gamingMode) sender->SetGamingMode();
  congestion_ = std::move(sender);
  // The tracker exists exactly when enableECN_ is set. ECNMode relies on this and uses the pointer
  // without a null check once it has tested the flag.
  if (enableECN_) ecnTracker_ = std::make_unique<ecnTracker>(tracer, logger_);
}

// Casting const away is sound here because this overload is only reachable through a non-const
// handler.
sentPacketHandler::packetNumberSpace* sentPacketHandler::getPacketNumberSpace(
    EncryptionLevel level) {
  return const_cast<packetNumberSpace*>(std::as_const(*this).getPacketNumberSpace(level));
}

// Returns null for an Initial or Handshake space that was dropped. 0-RTT and 1-RTT packets share
// one space and one run of numbers, so that space always exists, and DropPackets has to sort the
// two kinds out by the level stored in each packet.
const sentPacketHandler::packetNumberSpace* sentPacketHandler::getPacketNumberSpace(
    EncryptionLevel level) const {
  switch (level) {
    case EncryptionLevel::kInitial:
      return initialPackets_ ? &*initialPackets_ : nullptr;
    case EncryptionLevel::kHandshake:
      return handshakePackets_ ? &*handshakePackets_ : nullptr;
    case EncryptionLevel::k0RTT:
    case EncryptionLevel::k1RTT:
      return &appDataPackets_;
  }
  protocol::Panic("invalid packet number space");
}

// For callers to which a dropped space is a programming error. Paths where it can legitimately be
// gone, such as ReceivedAck and QueueProbePacket, call getPacketNumberSpace and test for null.
sentPacketHandler::packetNumberSpace& sentPacketHandler::mustGetPacketNumberSpace(
    EncryptionLevel level) {
  packetNumberSpace* space = getPacketNumberSpace(level);
  if (space == nullptr) {
    protocol::Panic(fmt::format("packet number space {} used after it was dropped", level));
  }
  return *space;
}

// The flag makes a second call on the same packet harmless, so bytes are subtracted once however
// the packet leaves. p.Length must still be the size that SentPacket added, or the total drifts.
void sentPacketHandler::removeFromBytesInFlight(packet& p) {
  if (!p.includedInBytesInFlight) return;
  // Checked before the subtraction, since a total below zero would corrupt each later congestion
  // decision.
  if (p.Length > bytesInFlight_) protocol::Panic("negative bytes_in_flight");
  bytesInFlight_ -= p.Length;
  p.includedInBytesInFlight = false;
}

// Callers must pass regular packets only. SentPacket creates a regular record just for packets
// with frames, so an empty one means that its frames were already handed over or that a
// placeholder slipped through.
void sentPacketHandler::queueFramesForRetransmission(packet& p) {
  if (p.Frames.empty() && p.StreamFrames.empty()) protocol::Panic("no frames");
  HandOverFrames(p, /*acked=*/false);
}

// Adds history slots, not packets in flight: placeholders for skipped numbers take up room too and
// count towards the limits in SendMode.
int sentPacketHandler::numTrackedPackets() const {
  size_t n = appDataPackets_.history.Len();
  if (initialPackets_) n += initialPackets_->history.Len();
  if (handshakePackets_) n += handshakePackets_->history.Len();
  return static_cast<int>(n);
}

void sentPacketHandler::traceUpdatedMetrics() const {
  if (tracer_ == nullptr || !tracer_->UpdatedMetrics) return;
  tracer_->UpdatedMetrics(rttStats_, congestion_->GetCongestionWindow(), bytesInFlight_,
                          numTrackedPackets());
}

// The tracer hears of a reset only if the count was above zero, so repeated ACKs cause no repeated
// events.
void sentPacketHandler::resetPTOCount() {
  if (ptoCount_ != 0 && tracer_ != nullptr && tracer_->UpdatedPTOCount) tracer_->UpdatedPTOCount(0);
  ptoCount_ = 0;
}

// Forgets a space whose keys are gone. Its packets can no longer be acknowledged, so their bytes
// must leave the flight here, or they would shrink the usable congestion window for good. Their
// frames are not reported to their owners as lost.
void sentPacketHandler::DropPackets(EncryptionLevel level, base::Time now) {
  // The server only drops its Handshake keys once it saw the client's Handshake packets, which
  // proves the client's address.
  if (perspective_ == protocol::Perspective::kClient && level == EncryptionLevel::kHandshake) {
    peerCompletedAddressValidation_ = true;
  }
  switch (level) {
    case EncryptionLevel::kInitial:
    case EncryptionLevel::kHandshake: {
      std::optional<packetNumberSpace>& space =
          level == EncryptionLevel::kInitial ? initialPackets_ : handshakePackets_;
      // A second drop of the same level ends here, before the PTO state of the remaining spaces is
      // reset.
      if (!space) return;
      space->history.Packets([&](packet& p) {
        removeFromBytesInFlight(p);
        return true;
      });
      // From now on getPTOTimeAndSpace also considers application data. The flag has to be set
      // before the alarm is recomputed at the end.
      if (level == EncryptionLevel::kHandshake) handshakeConfirmed_ = true;
      space.reset();
      break;
    }
    case EncryptionLevel::k0RTT:
      // The 0-RTT packets come first in the space; the first 1-RTT packet ends them.
      appDataPackets_.history.Packets([&](packet& p) {
        // Skipped numbers do not end the walk, whatever level they carry. They are removed along
        // with the 0-RTT packets around them.
        if (p.EncryptionLevel != EncryptionLevel::k0RTT && !p.skippedPacket) return false;
        removeFromBytesInFlight(p);
        // The number is in the window: it was just visited.
        (void)appDataPackets_.history.Remove(p.PacketNumber);
        return true;
      });
      break;
    default:
      protocol::Panic(fmt::format("Cannot drop keys for encryption level {}", level));
  }
  // The backoff and the pending probes may belong to the dropped space. Left in place, SendMode
  // would keep returning a PTO mode for keys that no longer exist.
  resetPTOCount();
  numProbesToSend_ = 0;
  ptoMode_ = ackhandler::SendMode::kSendNone;
  setLossDetectionTimer(now);
}

// Raises the server's sending allowance. computeAlarm sets no alarm while the limit holds, so the
// moment it lifts is when the alarm has to be computed again; other calls leave it alone.
void sentPacketHandler::ReceivedBytes(ByteCount n, base::Time now) {
  const bool wasAmplificationLimited = isAmplificationLimited();
  bytesReceived_ += n;
  if (wasAmplificationLimited && !isAmplificationLimited()) setLossDetectionTimer(now);
}

void sentPacketHandler::ReceivedPacket(EncryptionLevel level, base::Time now) {
  // Only the client can have decrypted what the server sent in Handshake packets.
  if (perspective_ == protocol::Perspective::kServer && level == EncryptionLevel::kHandshake &&
      !peerAddressValidated_) {
    peerAddressValidated_ = true;
    setLossDetectionTimer(now);
  }
}

// After 1200 received bytes the server is limited once it has sent 3600. Before the first byte
// arrives 0 >= 0 holds, so it may send nothing. The test looks at what was already sent, so a
// packet started at 3599 bytes may still exceed the bound by its own size.
bool sentPacketHandler::isAmplificationLimited() const {
  if (peerAddressValidated_) return false;
  return bytesSent_ >= kAmplificationFactor * bytesReceived_;
}

// Leaves out application data: getPTOTimeAndSpace uses this to decide whether a handshake that is
// not yet confirmed has anything worth a timeout.
bool sentPacketHandler::hasOutstandingCryptoPackets() const {
  return (initialPackets_ && initialPackets_->history.HasOutstandingPackets()) ||
         (handshakePackets_ && handshakePackets_->history.HasOutstandingPackets());
}

bool sentPacketHandler::hasOutstandingPackets() const {
  return appDataPackets_.history.HasOutstandingPackets() || hasOutstandingCryptoPackets();
}

// Must be called with increasing numbers within a space. Three kinds of packet part ways here:
// path probes are kept apart from congestion control, packets without frames leave just their
// number behind, and ack-eliciting packets get a full record that counts towards the flight.
void sentPacketHandler::SentPacket(base::Time t, PacketNumber pn, PacketNumber largestAcked,
                                   std::vector<StreamFrame>&& streamFrames,
                                   std::vector<Frame>&& frames, EncryptionLevel level, ECN ecn,
                                   ByteCount size, bool isPathMTUProbePacket,
                                   bool isPathProbePacket) {
  // Counted for each kind of packet, path probes included, because the amplification limit is
  // about bytes on the wire.
  bytesSent_ += size;
  packetNumberSpace& space = mustGetPacketNumberSpace(level);
  if (logger_.Debug() &&
      (space.history.HasOutstandingPackets() || space.history.HasOutstandingPathProbes())) {
    // Reads largestSent before it is overwritten below. If 7 was the last number and pn is 9, it
    // logs 8.
    for (PacketNumber p = std::max<PacketNumber>(0, space.largestSent + 1); p < pn; ++p) {
      logger_.Debugf("Skipping packet number {}", p);
    }
  }
  space.largestSent = pn;
  const bool isAckEliciting = !streamFrames.empty() || !frames.empty();

  if (isPathProbePacket) {
    // A probe of another path says nothing about congestion on this one.
    std::unique_ptr<packet> p = GetPacket();
    p->SendTime = t;
    p->PacketNumber = pn;
    p->EncryptionLevel = level;
    p->Length = size;
    takeFrames(*p, streamFrames, frames);
    p->isPathProbePacket = true;
    space.history.SentPathProbePacket(std::move(p));
    setLossDetectionTimer(t);
    return;
  }

  if (isAckEliciting) {
    // The PTO deadline of the space is measured from this time, so each ack-eliciting packet
    // pushes it back.
    space.lastAckElicitingPacketTime = t;
    // Packets without frames stay out of the flight, because the peer need not acknowledge them
    // and their bytes might never be removed again.
    bytesInFlight_ += size;
    // One packet uses up one pending probe. When the count reaches zero, SendMode goes back to the
    // congestion and pacing rules.
    if (numProbesToSend_ > 0) --numProbesToSend_;
  }
  // Called after the flight has grown, so for an ack-eliciting packet the controller sees a total
  // that includes it.
  congestion_->OnPacketSent(t, bytesInFlight_, pn, size, isAckEliciting);
  if (level == EncryptionLevel::k1RTT && ecnTracker_) ecnTracker_->SentPacket(pn, ecn);

  if (!isAckEliciting) {
    space.history.SentNonAckElicitingPacket(pn);
    // A client before address validation must keep the server able to send (RFC 9002, 6.2.2.1).
    if (!peerCompletedAddressValidation_) setLossDetectionTimer(t);
    return;
  }

  std::unique_ptr<packet> p = GetPacket();
  p->SendTime = t;
  p->PacketNumber = pn;
  p->EncryptionLevel = level;
  p->Length = size;
  // The highest number acknowledged by the ACK this packet carries, if it has one. When this
  // packet is itself acknowledged, the peer is known to have that ACK, and
  // lowestNotConfirmedAcked_ moves up.
  p->LargestAcked = largestAcked;
  takeFrames(*p, streamFrames, frames);
  p->IsPathMTUProbePacket = isPathMTUProbePacket;
  p->includedInBytesInFlight = true;
  space.history.SentAckElicitingPacket(std::move(p));
  traceUpdatedMetrics();
  setLossDetectionTimer(t);
}

// The order of the steps matters: newly acknowledged packets are taken out first, then the round
// trip time is updated, then losses are judged with the fresh value, and only then is the
// controller credited. Returns true if a 1-RTT packet was newly acknowledged.
base::Result<bool> sentPacketHandler::ReceivedAck(const wire::AckFrame& ack, EncryptionLevel level,
                                                  base::Time rcvTime) {
  if (ack.AckRanges.empty()) protocol::Panic("ACK frame without ranges");
  packetNumberSpace* space = getPacketNumberSpace(level);
  // Packets of dropped keys are not decrypted; an ACK can only get here by mistake, and there
  // is nothing left it could acknowledge.
  if (space == nullptr) return false;

  const PacketNumber largestAcked = ack.LargestAcked();
  // Catches numbers beyond the last one sent. Numbers below it that were deliberately left out are
  // caught later, during the walk through the history.
  if (largestAcked > space->largestSent) {
    return std::unexpected(ProtocolViolation("received ACK for an unsent packet"));
  }

  // Only the server can have sent Handshake or 1-RTT ACKs: it validated our address.
  if (perspective_ == protocol::Perspective::kClient && !peerCompletedAddressValidation_ &&
      (level == EncryptionLevel::kHandshake || level == EncryptionLevel::k1RTT)) {
    peerCompletedAddressValidation_ = true;
    logger_.Debugf("Peer doesn't await address validation any longer.");
    setLossDetectionTimer(rcvTime);
  }

  // Taken before anything is removed, so that the controller judges the ACK against the flight as
  // it was when the ACK arrived.
  const ByteCount priorInFlight = bytesInFlight_;
  if (auto r = detectAndRemoveAckedPackets(ack, level); !r) {
    ackedPackets_.clear();
    collected_.clear();
    return std::unexpected(std::move(r).error());
  }
  // An ACK that repeats known ranges stops here and neither resets the PTO count nor adds a round
  // trip sample.
  if (ackedPackets_.empty()) return false;

  // Only the largest acknowledged packet tells how long the peer took: the ACK delay refers
  // to it.
  const packet& last = *ackedPackets_.back();
  // If the largest number was acknowledged earlier, the time since the sending of a lower one
  // would overstate the round trip. Probes are left out because they took another path.
  if (last.PacketNumber == largestAcked && !last.isPathProbePacket) {
    base::Duration ackDelay{0};
    // The reported delay counts in the 1-RTT space alone and is capped at the agreed maximum: with
    // a cap of 25 ms, a peer claiming 300 ms has 25 ms taken into account.
    if (level == EncryptionLevel::k1RTT)
      ackDelay = std::min(ack.DelayTime, rttStats_.MaxAckDelay());
    rttStats_.UpdateRTT(rcvTime - last.SendTime, ackDelay);
    if (logger_.Debug()) {
      logger_.Debugf("\tupdated RTT: {} (σ: {})", base::DurationString(rttStats_.SmoothedRTT()),
                     base::DurationString(rttStats_.MeanDeviation()));
    }
    congestion_->MaybeExitSlowStart();
  }

  // An ACK that does not raise the largest acknowledged number may have arrived out of order with
  // old ECN counts. The comparison needs the previous value, so it must come before the update
  // below.
  if (level == EncryptionLevel::k1RTT && ecnTracker_ && largestAcked > space->largestAcked) {
    scratchPacketNumbers_.clear();
    for (const auto& p : ackedPackets_) scratchPacketNumbers_.push_back(p->PacketNumber);
    if (ecnTracker_->HandleNewlyAcked(scratchPacketNumbers_, static_cast<int64_t>(ack.ECT0),
                                      static_cast<int64_t>(ack.ECT1),
                                      static_cast<int64_t>(ack.ECNCE))) {
      // A congestion mark slows the sender down like a loss, but nothing has to be sent again,
      // hence zero lost bytes.
      congestion_->OnCongestionEvent(largestAcked, 0, priorInFlight);
    }
  }

  // detectLostPackets compares against this value, so it has to be raised first. The maximum keeps
  // a late, older ACK from lowering it.
  space->largestAcked = std::max(space->largestAcked, largestAcked);
  // The acknowledged packets have left the history but still count in bytesInFlight_, so the loss
  // is weighed against the full flight. It is also reported before the credits below, so that a
  // cutback comes before growth.
  detectLostPackets(rcvTime, level);
  if (level == EncryptionLevel::k1RTT) detectLostPathProbes(rcvTime);

  bool acked1RTTPacket = false;
  for (std::unique_ptr<packet>& p : ackedPackets_) {
    if (p->includedInBytesInFlight) {
      // The flag is tested before removeFromBytesInFlight clears it. Path probes never set it and
      // so earn no credit.
      congestion_->OnPacketAcked(p->PacketNumber, p->Length, priorInFlight, rcvTime);
    }
    if (p->EncryptionLevel == EncryptionLevel::k1RTT) acked1RTTPacket = true;
    removeFromBytesInFlight(*p);
    if (!p->isPathProbePacket) PutPacket(std::move(p));
  }
  ackedPackets_.clear();

  // Before the client saw the server validate its address, a probe must keep going out even
  // after an ACK, or both sides could wait for each other.
  if (peerCompletedAddressValidation_) resetPTOCount();
  // The peer has answered, so probes still pending from an earlier timeout are no longer needed.
  // This applies even where the PTO count is kept.
  numProbesToSend_ = 0;

  traceUpdatedMetrics();
  setLossDetectionTimer(rcvTime);
  return acked1RTTPacket;
}

// Works in two passes. The first only matches the ACK against the history and can reject it; the
// second removes the packets and notifies the owners of their frames. An ACK that names a skipped
// number is thus refused before any owner has been told of a delivery.
base::Result<void> sentPacketHandler::detectAndRemoveAckedPackets(const wire::AckFrame& ack,
                                                                  EncryptionLevel level) {
  packetNumberSpace& space = mustGetPacketNumberSpace(level);
  ackedPackets_.clear();
  collected_.clear();

  const PacketNumber lowestAcked = ack.LowestAcked();
  const PacketNumber largestAcked = ack.LargestAcked();
  const std::vector<wire::AckRange>& ranges = ack.AckRanges;  // highest first
  size_t rangeIndex = ranges.size() - 1;                      // walked from the lowest up
  base::Result<void> result{};
  space.history.Packets([&](packet& p) {
    if (p.PacketNumber < lowestAcked) return true;
    if (p.PacketNumber > largestAcked) return false;
    // Packets come in ascending order, so the range index only ever moves towards higher ranges
    // and one pass is enough. With ranges 8-10 and 2-4, packet 3 matches 2-4. Packet 6 lies above
    // 4, which moves the index to 8-10, and since 6 is below 8 it sits in the gap and stays
    // outstanding.
    if (ack.HasMissingRanges()) {
      while (p.PacketNumber > ranges[rangeIndex].Largest && rangeIndex > 0) --rangeIndex;
      const wire::AckRange& range = ranges[rangeIndex];
      if (p.PacketNumber < range.Smallest) return true;  // in a gap
      if (p.PacketNumber > range.Largest) {
        result = std::unexpected(base::Error(fmt::format(
            "BUG: ackhandler would have acked wrong packet {}, while evaluating range {} -> {}",
            p.PacketNumber, range.Smallest, range.Largest)));
        return false;
      }
    }
    // This check comes after the range check: a skipped number inside a gap is what an honest peer
    // reports, and just one that is claimed as received is an error.
    if (p.skippedPacket) {
      result = std::unexpected(ProtocolViolation(fmt::format(
          "received an ACK for skipped packet number: {} ({})", p.PacketNumber, level)));
      return false;
    }
    if (p.isPathProbePacket) {
      // The probe may have been declared lost already; then it is not acknowledged again.
      if (std::unique_ptr<packet> probe = space.history.RemovePathProbe(p.PacketNumber)) {
        collected_.push_back({p.PacketNumber, std::move(probe)});
      }
      return true;
    }
    // The null pointer tells the second pass to take the record from the history itself. For a
    // probe the history slot is a mere placeholder and the real record travels in this entry.
    collected_.push_back({p.PacketNumber, nullptr});
    return true;
  });
  if (!result) return result;

  if (logger_.Debug() && !collected_.empty()) {
    std::vector<PacketNumber> pns;
    for (const ackedPacket& a : collected_) pns.push_back(a.pn);
    logger_.Debugf("\tnewly acked packets ({}): [{}]", pns.size(), fmt::join(pns, " "));
  }

  for (ackedPacket& a : collected_) {
    // Also done for path probes, to clear the placeholder from the history even though its content
    // is not used.
    auto removed = space.history.Remove(a.pn);
    if (!removed) return std::unexpected(std::move(removed).error());
    std::unique_ptr<packet> p = a.pathProbe ? std::move(a.pathProbe) : std::move(*removed);
    // If the packet carried an ACK up to 41, the peer has seen that ACK and the value becomes 42.
    // The maximum keeps it from falling when packets are acknowledged out of order.
    if (level == EncryptionLevel::k1RTT && p->LargestAcked != kInvalidPacketNumber) {
      lowestNotConfirmedAcked_ = std::max(lowestNotConfirmedAcked_, p->LargestAcked + 1);
    }
    HandOverFrames(*p, /*acked=*/true);
    if (tracer_ != nullptr && tracer_->AcknowledgedPacket) {
      tracer_->AcknowledgedPacket(level, p->PacketNumber);
    }
    // Keeps the ascending order of the walk, which lets ReceivedAck take the last entry as the
    // highest newly acknowledged packet.
    ackedPackets_.push_back(std::move(p));
  }
  collected_.clear();
  return {};
}

// Judges each unacknowledged packet at or below the largest acknowledged one, by age and by
// distance. It runs after an ACK and when the loss timer fires. Packets that pass both tests for
// now may leave a deadline in space.lossTime for the next run.
void sentPacketHandler::detectLostPackets(base::Time now, EncryptionLevel level) {
  packetNumberSpace& space = mustGetPacketNumberSpace(level);
  // Recomputed from nothing in each pass; an old deadline would make the alarm fire for a packet
  // that is already gone.
  space.lossTime.reset();

  const base::Duration maxRTT = std::max(rttStats_.LatestRTT(), rttStats_.SmoothedRTT());
  // The lower bound keeps a very short round trip from producing a delay finer than the timers can
  // measure.
  const base::Duration lossDelay = std::max(
      base::Duration(static_cast<int64_t>(kTimeThreshold * static_cast<double>(maxRTT.count()))),
      protocol::kTimerGranularity);
  // Packets sent before this time are lost by the time threshold.
  const base::Time lostSendTime = now - lossDelay;
  const ByteCount priorInFlight = bytesInFlight_;
  // The controller weighs a loss against the flight, so the losses one pass finds are one
  // congestion event: packet by packet, even a run of hundreds would each look negligible.
  ByteCount lostBytes = 0;
  PacketNumber largestLost = kInvalidPacketNumber;

  space.history.Packets([&](packet& p) {
    // Nothing sent later has arrived yet, so there is no evidence against this packet or the ones
    // after it. A lost tail is left to the PTO.
    if (p.PacketNumber > space.largestAcked) return false;
    const bool isRegular = IsRegular(p);
    bool lost = false;
    // Placeholders carry no send time: once a later number is acknowledged they are resolved.
    if (!isRegular || p.SendTime <= lostSendTime) {
      lost = true;
      if (isRegular) {
        logger_.Debugf("\tlost packet {} (time threshold)", p.PacketNumber);
        if (tracer_ != nullptr && tracer_->LostPacket) {
          tracer_->LostPacket(p.EncryptionLevel, p.PacketNumber,
                              logging::PacketLossReason::kTimeThreshold);
        }
      }
    } else if (space.largestAcked >= p.PacketNumber + kPacketThreshold) {
      lost = true;
      logger_.Debugf("\tlost packet {} (reordering threshold)", p.PacketNumber);
      if (tracer_ != nullptr && tracer_->LostPacket) {
        tracer_->LostPacket(p.EncryptionLevel, p.PacketNumber,
                            logging::PacketLossReason::kReorderingThreshold);
      }
    } else if (!space.lossTime) {
      space.lossTime = p.SendTime + lossDelay;
      if (logger_.Debug()) {
        logger_.Debugf("\tsetting loss timer for packet {} ({}) to {} (in {})", p.PacketNumber,
                       level, base::DurationString(lossDelay), TimeString(*space.lossTime));
      }
    }
    if (!lost) return true;

    // The history gives up the record, and owned keeps it alive for the rest of this step. From
    // here on p must not be used on its own account.
    std::unique_ptr<packet> owned = space.history.DeclareLost(p.PacketNumber);
    if (isRegular) {
      removeFromBytesInFlight(*owned);
      queueFramesForRetransmission(*owned);
      // A path MTU probe is larger than usual and its loss most likely says something about its
      // size. Its frames are still sent again, but the controller is not told.
      if (!owned->IsPathMTUProbePacket) {
        lostBytes += owned->Length;
        largestLost = std::max(largestLost, owned->PacketNumber);
      }
      if (level == EncryptionLevel::k1RTT && ecnTracker_)
        ecnTracker_->LostPacket(owned->PacketNumber);
    }
    return true;
  });
  if (lostBytes > 0) congestion_->OnCongestionEvent(largestLost, lostBytes, priorInFlight);
}

void sentPacketHandler::detectLostPathProbes(base::Time now) {
  if (!appDataPackets_.history.HasOutstandingPathProbes()) return;
  const base::Time lossTime = now - kPathProbeLossTimeout;
  // The numbers are gathered first and removed afterwards, so that the probes are not changed
  // while they are being walked. The scratch list is shared with the ECN step of ReceivedAck,
  // which has finished with it by then.
  scratchPacketNumbers_.clear();
  appDataPackets_.history.PathProbes([&](const packet& p) {
    if (p.SendTime <= lossTime) scratchPacketNumbers_.push_back(p.PacketNumber);
    return true;
  });
  for (PacketNumber pn : scratchPacketNumbers_) {
    // The result is null if the probe is already gone, and then there are no frames to report.
    if (std::unique_ptr<packet> p = appDataPackets_.history.RemovePathProbe(pn)) {
      HandOverFrames(*p, /*acked=*/false);
    }
  }
}

// Doubles the timeout for each PTO in a row: 200 ms with a count of 3 gives 1600 ms. The limit is
// shifted right instead of the timeout left, so the comparison itself cannot overflow. With 1 s
// and a count of 6 the limit becomes 937.5 ms, which is less than 1 s, so the result is 60 s
// rather than 64 s.
base::Duration sentPacketHandler::getScaledPTO(bool includeMaxAckDelay) const {
  const base::Duration pto = rttStats_.PTO(includeMaxAckDelay);
  // Saturate instead of letting the shift wrap into a short timeout.
  if (pto <= base::Duration::zero() || ptoCount_ >= 63 ||
      pto.count() > (kMaxPTODuration.count() >> ptoCount_)) {
    return kMaxPTODuration;
  }
  return base::Duration(pto.count() << ptoCount_);
}

std::pair<std::optional<base::Time>, EncryptionLevel> sentPacketHandler::getLossTimeAndSpace()
    const {
  std::optional<base::Time> lossTime;
  EncryptionLevel level = EncryptionLevel::k1RTT;
  const auto consider = [&](const std::optional<packetNumberSpace>& space, EncryptionLevel l) {
    // The strict comparison lets the space considered first win a tie, so Initial goes before
    // Handshake and both before application data.
    if (space && space->lossTime && (!lossTime || *space->lossTime < *lossTime)) {
      lossTime = space->lossTime;
      level = l;
    }
  };
  consider(initialPackets_, EncryptionLevel::kInitial);
  consider(handshakePackets_, EncryptionLevel::kHandshake);
  if (appDataPackets_.lossTime && (!lossTime || *appDataPackets_.lossTime < *lossTime)) {
    lossTime = appDataPackets_.lossTime;
    level = EncryptionLevel::k1RTT;
  }
  return {lossTime, level};
}

// Finds the earliest probe deadline among the spaces, with the level to probe. No time means that
// no PTO applies at present.
std::pair<std::optional<base::Time>, EncryptionLevel> sentPacketHandler::getPTOTimeAndSpace(
    base::Time now) const {
  // Nothing in flight before the handshake completes: a client still probes, so that the
  // server, possibly blocked by its amplification limit, gets bytes to answer.
  if (!handshakeConfirmed_ && !hasOutstandingCryptoPackets()) {
    if (peerCompletedAddressValidation_) return {std::nullopt, EncryptionLevel::k1RTT};
    // There may be no sent packet to count from, so the deadline runs from now. Initial is
    // preferred as long as its keys exist.
    return {now + getScaledPTO(false),
            initialPackets_ ? EncryptionLevel::kInitial : EncryptionLevel::kHandshake};
  }

  std::optional<base::Time> ptoTime;
  EncryptionLevel level = EncryptionLevel::k1RTT;
  const auto consider = [&](const packetNumberSpace& space, EncryptionLevel l,
                            bool includeMaxAckDelay) {
    // Without an unacknowledged packet there is nothing to probe for, even if the time of the last
    // send is still recorded.
    if (!space.history.HasOutstandingPackets() || !space.lastAckElicitingPacketTime) return;
    const base::Time t = *space.lastAckElicitingPacketTime + getScaledPTO(includeMaxAckDelay);
    if (!ptoTime || t < *ptoTime) {
      ptoTime = t;
      level = l;
    }
  };
  if (initialPackets_) consider(*initialPackets_, EncryptionLevel::kInitial, false);
  if (handshakePackets_) consider(*handshakePackets_, EncryptionLevel::kHandshake, false);
  // Application data is not probed before the handshake is confirmed (RFC 9002, 6.2.1).
  if (handshakeConfirmed_) consider(appDataPackets_, EncryptionLevel::k1RTT, true);
  return {ptoTime, level};
}

// Picks one alarm from three sources without changing any state. A loss deadline wins over a PTO
// even if the PTO would come sooner. A path probe deadline wins over either of them when it is
// earlier or equal.
sentPacketHandler::alarmTimer sentPacketHandler::computeAlarm(base::Time now) const {
  // A client that still awaits the server's validation goes on even with nothing outstanding,
  // because it may need the probe that getPTOTimeAndSpace schedules.
  if (peerCompletedAddressValidation_ && !hasOutstandingPackets() &&
      !appDataPackets_.history.HasOutstandingPathProbes()) {
    return {};
  }
  // Probes could not be sent anyway; more bytes from the client rearm the alarm.
  if (isAmplificationLimited()) return {};

  std::optional<base::Time> pathProbeLossTime;
  if (const packet* probe = appDataPackets_.history.FirstOutstandingPathProbe()) {
    pathProbeLossTime = probe->SendTime + kPathProbeLossTimeout;
  }
  const auto before_path_probe = [&](base::Time t) {
    return !pathProbeLossTime || t < *pathProbeLossTime;
  };
  const auto [lossTime, lossLevel] = getLossTimeAndSpace();
  if (lossTime && before_path_probe(*lossTime)) return {lossTime, TimerType::kAck, lossLevel};
  const auto [ptoTime, ptoLevel] = getPTOTimeAndSpace(now);
  if (ptoTime && before_path_probe(*ptoTime)) return {ptoTime, TimerType::kPTO, ptoLevel};
  if (pathProbeLossTime) return {pathProbeLossTime, TimerType::kPathProbe, ptoLevel};
  return {};
}

// Replaces the alarm as a whole instead of adjusting it, so it must be called after the state it
// reads has been changed. The old value is kept to report a cancellation or a change.
void sentPacketHandler::setLossDetectionTimer(base::Time now) {
  const alarmTimer old = alarm_;
  alarm_ = computeAlarm(now);
  if (old.Time && !alarm_.Time) {
    logger_.Debugf("Canceling loss detection timer.");
    if (tracer_ != nullptr && tracer_->LossTimerCanceled) tracer_->LossTimerCanceled();
  }
  if (alarm_ != old && tracer_ != nullptr && tracer_->SetLossTimer) {
    tracer_->SetLossTimer(alarm_.TimerType, alarm_.EncryptionLevel,
                          alarm_.Time.value_or(base::Time{}));
  }
}

// The alarm is computed again even if handling it failed, so that the expired time does not stay
// in place.
base::Result<void> sentPacketHandler::OnLossDetectionTimeout(base::Time now) {
  base::Result<void> r = onLossDetectionTimeout(now);
  setLossDetectionTimer(now);
  return r;
}

// Handles one cause per call: a pending loss deadline first, then the client's probe with nothing
// in flight, then an ordinary PTO. Declaring losses leaves the PTO count as it is, since it
// follows from an ACK and not from silence.
base::Result<void> sentPacketHandler::onLossDetectionTimeout(base::Time now) {
  if (handshakeConfirmed_) detectLostPathProbes(now);

  if (const auto [lossTime, level] = getLossTimeAndSpace(); lossTime) {
    if (logger_.Debug()) {
      logger_.Debugf("Loss detection alarm fired in loss timer mode. Loss time: {}",
                     TimeString(*lossTime));
    }
    if (tracer_ != nullptr && tracer_->LossTimerExpired) {
      tracer_->LossTimerExpired(TimerType::kAck, level);
    }
    detectLostPackets(now, level);
    return {};
  }

  // The client's anti-deadlock probe: nothing in flight, but the server may be waiting for
  // more bytes before it may send again.
  if (bytesInFlight_ == 0 && !peerCompletedAddressValidation_) {
    ++ptoCount_;
    // One packet is enough here, as it only has to give the server more bytes to send against.
    ++numProbesToSend_;
    if (initialPackets_) {
      ptoMode_ = ackhandler::SendMode::kSendPTOInitial;
    } else if (handshakePackets_) {
      ptoMode_ = ackhandler::SendMode::kSendPTOHandshake;
    } else {
      return std::unexpected(
          base::Error("sentPacketHandler BUG: PTO fired, but bytes_in_flight is 0 and Initial and "
                      "Handshake already dropped"));
    }
    return {};
  }

  const auto [ptoTime, level] = getPTOTimeAndSpace(now);
  if (!ptoTime) return {};
  const packetNumberSpace& space = mustGetPacketNumberSpace(level);
  if (!space.history.HasOutstandingPackets() && !space.history.HasOutstandingPathProbes() &&
      !peerCompletedAddressValidation_) {
    return {};
  }
  // Must be raised before the alarm is set again, so that the next PTO waits twice as long, up to
  // the maximum.
  ++ptoCount_;
  logger_.Debugf("Loss detection alarm for {} fired in PTO mode. PTO count: {}", level, ptoCount_);
  if (tracer_ != nullptr && tracer_->LossTimerExpired) {
    tracer_->LossTimerExpired(TimerType::kPTO, level);
  }
  if (tracer_ != nullptr && tracer_->UpdatedPTOCount) tracer_->UpdatedPTOCount(ptoCount_);
  // Two probes make it less likely that a single further loss costs another timeout. They are
  // added to any still unsent, and SendMode returns ptoMode_ until they are used up.
  numProbesToSend_ += 2;
  switch (level) {
    case EncryptionLevel::kInitial:
      ptoMode_ = ackhandler::SendMode::kSendPTOInitial;
      return {};
    case EncryptionLevel::kHandshake:
      ptoMode_ = ackhandler::SendMode::kSendPTOHandshake;
      return {};
    case EncryptionLevel::k1RTT: {
      // A number no packet gets: a peer that acknowledges it acknowledges blindly.
      const PacketNumber pn = PopPacketNumber(EncryptionLevel::k1RTT);
      appDataPackets_.history.SkippedPacket(pn);
      ptoMode_ = ackhandler::SendMode::kSendPTOAppData;
      return {};
    }
    default:
      return std::unexpected(
          base::Error(fmt::format("PTO timer in unexpected encryption level: {}", level)));
  }
}

// Shows the next number without using it up, so a packet can be laid out first and PopPacketNumber
// called once it is really sent. The encoded length depends on the distance to the largest
// acknowledged number and can change when an ACK arrives in between.
std::pair<PacketNumber, protocol::PacketNumberLen> sentPacketHandler::PeekPacketNumber(
    EncryptionLevel level) const {
  const packetNumberSpace* space = getPacketNumberSpace(level);
  if (space == nullptr) {
    protocol::Panic(fmt::format("packet number space {} used after it was dropped", level));
  }
  const PacketNumber pn = space->pns->Peek();
  return {pn, protocol::PacketNumberLengthForHeader(pn, space->largestAcked)};
}

// Uses up a number for good. When the generator skips, the number left out is the one just below:
// if it returns 301 with the skip flag, 300 is recorded as skipped, so that an ACK for it can be
// recognised.
PacketNumber sentPacketHandler::PopPacketNumber(EncryptionLevel level) {
  packetNumberSpace& space = mustGetPacketNumberSpace(level);
  const auto [skipped, pn] = space.pns->Pop();
  if (skipped) {
    const PacketNumber skippedPN = pn - 1;
    space.history.SkippedPacket(skippedPN);
    logger_.Debugf("Skipping packet number {}", skippedPN);
  }
  return pn;
}

// The order of the checks is the order of precedence. The amplification and tracking limits hold
// even for probes; probes then pass the congestion window and the pacer, since they must get out
// when acknowledgements have stopped. Pacing comes last because it merely delays a packet that is
// otherwise allowed.
ackhandler::SendMode sentPacketHandler::SendMode(base::Time now) const {
  const int numTracked = numTrackedPackets();
  if (isAmplificationLimited()) {
    logger_.Debugf("Amplification window limited. Received {} bytes, already sent out {} bytes",
                   bytesReceived_, bytesSent_);
    return ackhandler::SendMode::kSendNone;
  }
  if (numTracked >= kMaxTrackedSentPackets) {
    logger_.Debugf("Limited by the number of tracked packets: tracking {} packets, maximum {}",
                   numTracked, kMaxTrackedSentPackets);
    return ackhandler::SendMode::kSendNone;
  }
  if (numProbesToSend_ > 0) return ptoMode_;
  if (!congestion_->CanSend(bytesInFlight_)) {
    logger_.Debugf("Congestion limited: bytes in flight {}, window {}", bytesInFlight_,
                   congestion_->GetCongestionWindow());
    return ackhandler::SendMode::kSendAck;
  }
  if (numTracked >= kMaxOutstandingSentPackets) {
    logger_.Debugf("Max outstanding limited: tracking {} packets, maximum: {}", numTracked,
                   kMaxOutstandingSentPackets);
    return ackhandler::SendMode::kSendAck;
  }
  if (!congestion_->HasPacingBudget(now)) return ackhandler::SendMode::kSendPacingLimited;
  return ackhandler::SendMode::kSendAny;
}

std::optional<base::Time> sentPacketHandler::TimeUntilSend() const {
  return congestion_->TimeUntilSend(bytesInFlight_);
}

void sentPacketHandler::SetMaxDatagramSize(ByteCount size) {
  congestion_->SetMaxDatagramSize(size);
}

// Packets with a long header are sent unmarked, because ecnTracker_ is told of 1-RTT packets only
// and could not validate marks on the others.
ECN sentPacketHandler::ECNMode(bool isShortHeaderPacket) {
  if (!enableECN_) return ECN::kUnsupported;
  if (!isShortHeaderPacket) return ECN::kNon;
  return ecnTracker_->Mode();
}

// Makes the data of the oldest outstanding packet available for a probe. False means that the
// space is gone or has nothing outstanding, so the caller has to find something else to send.
bool sentPacketHandler::QueueProbePacket(EncryptionLevel level) {
  packetNumberSpace* space = getPacketNumberSpace(level);
  if (space == nullptr) return false;
  packet* first = space->history.FirstOutstanding();
  if (first == nullptr) return false;
  // Not a loss signal: the probe only resends what the oldest packet carried.
  std::unique_ptr<packet> p = space->history.DeclareLost(first->PacketNumber);
  queueFramesForRetransmission(*p);
  removeFromBytesInFlight(*p);
  return true;
}

// Starts again after a Retry. The frames of Initial and application data packets go back to their
// owners, and both spaces are rebuilt empty. No loss is reported to the congestion controller.
void sentPacketHandler::ResetForRetry(base::Time now) {
  // Cleared in one go, as the packets behind it are discarded below. Subtracting them one by one
  // as well would trigger the panic in removeFromBytesInFlight.
  bytesInFlight_ = 0;
  std::optional<base::Time> firstPacketSendTime;
  if (initialPackets_) {
    initialPackets_->history.Packets([&](packet& p) {
      if (!firstPacketSendTime) firstPacketSendTime = p.SendTime;
      if (IsRegular(p)) queueFramesForRetransmission(p);
      return true;
    });
  }
  // 0-RTT packets went to a server that will not keep their keys.
  appDataPackets_.history.Packets([&](packet& p) {
    if (IsRegular(p)) queueFramesForRetransmission(p);
    return true;
  });

  // The Retry came back one round trip after the first Initial, unless that Initial was
  // already a retransmission after a PTO and the timing is ambiguous.
  if (ptoCount_ == 0 && firstPacketSendTime) {
    // A Retry that arrives after 2 ms is entered as 5 ms, one that takes 40 ms as 40 ms.
    rttStats_.UpdateRTT(std::max(kMinRTTAfterRetry, now - *firstPacketSendTime),
                        base::Duration::zero());
    if (logger_.Debug()) {
      logger_.Debugf("\tupdated RTT: {} (σ: {})", base::DurationString(rttStats_.SmoothedRTT()),
                     base::DurationString(rttStats_.MeanDeviation()));
    }
    traceUpdatedMetrics();
  }

  // The new spaces continue at the next unused number, so that no number is used twice on this
  // connection. The largest acknowledged number and the loss deadline start afresh.
  if (initialPackets_) initialPackets_.emplace(Sequential(initialPackets_->pns->Peek()));
  appDataPackets_ = packetNumberSpace(Skipping(appDataPackets_.pns->Peek()));

  const bool hadAlarm = alarm_.Time.has_value();
  // Nothing is in flight any more, so the alarm is switched off directly. Sending the next
  // ack-eliciting packet sets it again.
  alarm_ = {};
  if (tracer_ != nullptr && tracer_->UpdatedPTOCount) tracer_->UpdatedPTOCount(0);
  if (hadAlarm && tracer_ != nullptr && tracer_->LossTimerCanceled) tracer_->LossTimerCanceled();
  ptoCount_ = 0;
}

// Moves application data to a new network path. What is outstanding is declared lost so that it
// can be sent there, but no congestion event is raised: the loss is a decision made here, and the
// controller is replaced anyway.
void sentPacketHandler::MigratedPath(base::Time now, ByteCount initialMaxDatagramSize) {
  rttStats_.ResetForPathMigration();
  appDataPackets_.history.Packets([&](packet& p) {
    // The record leaves the history before its frames are handed over, so a late ACK for it finds
    // nothing to report a second time.
    std::unique_ptr<packet> owned = appDataPackets_.history.DeclareLost(p.PacketNumber);
    if (IsRegular(*owned)) {
      removeFromBytesInFlight(*owned);
      queueFramesForRetransmission(*owned);
    }
    return true;
  });
  // Probes are kept apart from the ordinary packets and need a pass of their own, again with the
  // numbers gathered before any removal.
  scratchPacketNumbers_.clear();
  appDataPackets_.history.PathProbes([&](const packet& p) {
    scratchPacketNumbers_.push_back(p.PacketNumber);
    return true;
  });
  for (PacketNumber pn : scratchPacketNumbers_) (void)appDataPackets_.history.RemovePathProbe(pn);
  // The old path's window and gaming settings say nothing about the new one.
  congestion_ = RenoSender(clock_, rttStats_, initialMaxDatagramSize, tracer_);
  // Comes last because the deadlines depend on the cleared history and on the RTT statistics reset
  // at the start.
  setLossDetectionTimer(now);
}

}  // namespace quic::ackhandler
