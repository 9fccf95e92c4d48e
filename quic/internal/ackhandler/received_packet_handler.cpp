/*
 * Routes each received packet to the tracker of its packet-number space and fetches ACK frames
 * from there. Initial and Handshake have trackers of their own that can be dropped, while 0-RTT
 * and 1-RTT share one that lasts as long as the handler. ReceivedPacket informs the sent-packet
 * side first, then records the number; for 1-RTT it afterwards reads back from that side how far
 * the history can be forgotten.
 */
#include "quic/internal/ackhandler/received_packet_handler.h"

#include <utility>

#include <fmt/format.h>

#include "quic/internal/ackhandler/received_packet_tracker.h"
#include "quic/internal/protocol/panic.h"

namespace quic::ackhandler {
namespace {

using protocol::ECN;
using protocol::EncryptionLevel;
using protocol::kInvalidPacketNumber;
using protocol::PacketNumber;

class receivedPacketHandler final : public ReceivedPacketHandler {
 public:
  receivedPacketHandler(sentPacketTracker& sent_packets, utils::Logger logger, bool gaming_mode)
      : sentPackets_(sent_packets),
        initialPackets_(std::in_place),
        handshakePackets_(std::in_place),
        appDataPackets_(std::move(logger), gaming_mode) {}

  void DropPackets(EncryptionLevel level) override {
    switch (level) {
      case EncryptionLevel::kInitial:
        initialPackets_.reset();
        return;
      case EncryptionLevel::kHandshake:
        handshakePackets_.reset();
        return;
      // Nothing to release: 0-RTT numbers live in the tracker that 1-RTT goes on using.
      case EncryptionLevel::k0RTT:
        return;
      case EncryptionLevel::k1RTT:
        break;
    }
    protocol::Panic(fmt::format("Cannot drop keys for encryption level {}", String(level)));
  }

  // Returns null once the Initial or Handshake space is dropped. The time and only_if_queued
  // matter to 1-RTT alone; the other trackers take neither.
  wire::AckFrame* GetAckFrame(EncryptionLevel level, base::Time now, bool only_if_queued) override {
    switch (level) {
      case EncryptionLevel::kInitial:
        return initialPackets_ ? initialPackets_->GetAckFrame() : nullptr;
      case EncryptionLevel::kHandshake:
        return handshakePackets_ ? handshakePackets_->GetAckFrame() : nullptr;
      case EncryptionLevel::k1RTT:
        return appDataPackets_.GetAckFrame(now, only_if_queued);
      // QUIC does not allow ACK frames in 0-RTT packets; what arrives in them is acknowledged at
      // the 1-RTT level.
      case EncryptionLevel::k0RTT:
        break;
    }
    return nullptr;
  }

  std::optional<base::Time> GetAlarmTimeout() const override {
    return appDataPackets_.GetAlarmTimeout();
  }

  // A dropped Initial or Handshake space has no history to consult and ends in the panic below, so
  // callers must stop asking about a level after dropping it.
  bool IsPotentiallyDuplicate(PacketNumber pn, EncryptionLevel level) const override {
    switch (level) {
      case EncryptionLevel::kInitial:
        if (initialPackets_) return initialPackets_->IsPotentiallyDuplicate(pn);
        break;
      case EncryptionLevel::kHandshake:
        if (handshakePackets_) return handshakePackets_->IsPotentiallyDuplicate(pn);
        break;
      case EncryptionLevel::k0RTT:
      case EncryptionLevel::k1RTT:
        return appDataPackets_.IsPotentiallyDuplicate(pn);
    }
    protocol::Panic("unexpected encryption level");
  }

  base::Result<void> ReceivedPacket(PacketNumber pn, ECN ecn, EncryptionLevel level,
                                    base::Time rcv_time, bool ack_eliciting) override {
    // Runs before the switch, so the sent-packet side hears even of packets that are then ignored
    // or rejected.
    sentPackets_.ReceivedPacket(level, rcv_time);
    switch (level) {
      case EncryptionLevel::kInitial:
        if (!initialPackets_) protocol::Panic("received Initial packet after dropping the space");
        return initialPackets_->ReceivedPacket(pn, ecn, ack_eliciting);
      case EncryptionLevel::kHandshake:
        // Processing this very packet's CRYPTO data may have dropped the space already.
        if (!handshakePackets_) return {};
        return handshakePackets_->ReceivedPacket(pn, ecn, ack_eliciting);
      case EncryptionLevel::k0RTT:
        // The client sends its 0-RTT packets before any 1-RTT packet, so with lower numbers.
        if (lowest1RTTPacket_ != kInvalidPacketNumber && pn > lowest1RTTPacket_) {
          // With 10 as the lowest 1-RTT number, a 0-RTT packet numbered 12 fails here, while a
          // late one numbered 9 is still recorded.
          return std::unexpected(base::Error(fmt::format(
              "received packet number {} on a 0-RTT packet after receiving {} on a 1-RTT packet",
              pn, lowest1RTTPacket_)));
        }
        return appDataPackets_.ReceivedPacket(pn, ecn, rcv_time, ack_eliciting);
      case EncryptionLevel::k1RTT: {
        // Reordering can lower the bound: after 1-RTT packets 10 and then 8 it is 8, and a 0-RTT
        // packet numbered 9 no longer passes.
        if (lowest1RTTPacket_ == kInvalidPacketNumber || lowest1RTTPacket_ > pn) {
          lowest1RTTPacket_ = pn;
        }
        auto r = appDataPackets_.ReceivedPacket(pn, ecn, rcv_time, ack_eliciting);
        if (!r) return r;
        // Reached only when the packet was recorded without error, so a failed one leaves the
        // ignore threshold as it was.
        appDataPackets_.IgnoreBelow(sentPackets_.GetLowestPacketNotConfirmedAcked());
        return {};
      }
    }
    protocol::Panic(
        fmt::format("received packet with unknown encryption level: {}", String(level)));
  }

 private:
  // Held by reference, so the sent-packet tracker must outlive this handler.
  sentPacketTracker& sentPackets_;
  // Empty means the space was dropped; nothing here fills it again.
  std::optional<receivedPacketTracker> initialPackets_;
  std::optional<receivedPacketTracker> handshakePackets_;
  appDataReceivedPacketTracker appDataPackets_;
  PacketNumber lowest1RTTPacket_ = kInvalidPacketNumber;
};

}  // namespace

std::unique_ptr<ReceivedPacketHandler> newReceivedPacketHandler(sentPacketTracker& sent_packets,
                                                                utils::Logger logger,
                                                                const GamingModeFlags* flags) {
  return std::make_unique<receivedPacketHandler>(sent_packets, std::move(logger),
                                                 IsGamingMode(flags));
}

}  // namespace quic::ackhandler
