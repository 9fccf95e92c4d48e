#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "base/time.h"
#include "quic/internal/ackhandler/received_packet_history.h"
#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/wire/ack_frame.h"

namespace quic::ackhandler {

// Received packets of the Initial or the Handshake space. These spaces acknowledge whenever a
// packet goes out in them anyway, so there is no delay policy: any ACK-eliciting packet makes
// the next GetAckFrame answer. Run loop only.
class receivedPacketTracker {
 public:
  // Fails for a packet number already recorded: the caller must ask IsPotentiallyDuplicate first.
  [[nodiscard]] base::Result<void> ReceivedPacket(protocol::PacketNumber pn, protocol::ECN ecn,
                                                  bool ack_eliciting);
  // The ACK to send, or nullptr while no ACK-eliciting packet arrived since the last one. The
  // frame is the tracker's own, reused by the next call; the caller is done with it by then.
  [[nodiscard]] wire::AckFrame* GetAckFrame();
  [[nodiscard]] bool IsPotentiallyDuplicate(protocol::PacketNumber pn) const {
    return packetHistory_.IsPotentiallyDuplicate(pn);
  }

 protected:
  uint64_t ect0_ = 0;
  uint64_t ect1_ = 0;
  uint64_t ecnce_ = 0;
  receivedPacketHistory packetHistory_;
  std::optional<wire::AckFrame> lastAck_;
  bool hasNewAck_ = false;
};

// Received packets of the application-data space (0-RTT and 1-RTT), with the delayed-ACK
// policy: an ACK is queued for the first packet, for a packet that the last ACK reported
// missing, for a new gap, for a CE mark, and after every 2nd ACK-eliciting packet (every 4th in
// gaming mode); otherwise it waits at most `maxAckDelay` after the latest ACK-eliciting packet.
// Run loop only.
class appDataReceivedPacketTracker final : public receivedPacketTracker {
 public:
  static constexpr base::Duration kMaxAckDelay = base::milliseconds(25);
  static constexpr base::Duration kGamingMaxAckDelay = base::milliseconds(50);
  static constexpr int kPacketsBeforeAck = 2;
  static constexpr int kGamingPacketsBeforeAck = 4;

  appDataReceivedPacketTracker(utils::Logger logger, bool gaming_mode);

  [[nodiscard]] base::Result<void> ReceivedPacket(protocol::PacketNumber pn, protocol::ECN ecn,
                                                  base::Time rcv_time, bool ack_eliciting);
  // Stops tracking packets below `pn` (the peer has confirmed receiving our ACKs of them).
  void IgnoreBelow(protocol::PacketNumber pn);
  // With `only_if_queued`, an ACK comes out only when one is queued or the alarm has expired;
  // without it, whenever an ACK-eliciting packet arrived since the last ACK (a packet is going
  // out anyway). Same reuse rule as the base.
  [[nodiscard]] wire::AckFrame* GetAckFrame(base::Time now, bool only_if_queued);
  // When the delayed ACK becomes due; none while nothing is delayed.
  [[nodiscard]] std::optional<base::Time> GetAlarmTimeout() const { return ackAlarm_; }

 private:
  [[nodiscard]] bool isMissing(protocol::PacketNumber pn) const;
  [[nodiscard]] bool hasNewMissingPackets() const;
  [[nodiscard]] bool shouldQueueACK(protocol::PacketNumber pn, protocol::ECN ecn,
                                    bool was_missing) const;

  base::Time largestObservedRcvdTime_{};
  protocol::PacketNumber largestObserved_ = 0;
  protocol::PacketNumber ignoreBelow_ = 0;
  base::Duration maxAckDelay_;
  bool ackQueued_ = false;
  int ackElicitingPacketsReceivedSinceLastAck_ = 0;
  std::optional<base::Time> ackAlarm_;
  bool isDatagramOptimized_;
  utils::Logger logger_;
};

}  // namespace quic::ackhandler
