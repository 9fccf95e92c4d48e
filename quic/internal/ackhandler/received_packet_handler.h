#pragma once

#include <memory>
#include <optional>

#include "base/result.h"
#include "base/time.h"
#include "quic/internal/ackhandler/gaming_mode.h"
#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/wire/ack_frame.h"

namespace quic::ackhandler {

// The sent-packet handler as the receiving side sees it.
class sentPacketTracker {
 public:
  virtual ~sentPacketTracker() = default;

  // The lowest packet number whose acknowledgement the peer has not yet confirmed receiving: the
  // peer will not retransmit below it, so the receiving side may forget those packets.
  [[nodiscard]] virtual protocol::PacketNumber GetLowestPacketNotConfirmedAcked() const = 0;
  virtual void ReceivedPacket(protocol::EncryptionLevel level, base::Time rcv_time) = 0;
};

// The receiving half of loss recovery: which packets arrived in each packet-number space, and
// when and what to acknowledge. Run loop only. Levels that only a programming error can pass
// (an unknown level, a dropped space) stop the process.
class ReceivedPacketHandler {
 public:
  virtual ~ReceivedPacketHandler() = default;

  // Forgets the Initial or Handshake space once its keys are dropped; 0-RTT does nothing, as it
  // shares the application-data space.
  virtual void DropPackets(protocol::EncryptionLevel level) = 0;
  // The ACK to put into a packet of `level`, or nullptr. 0-RTT packets carry no ACK: they are
  // acknowledged in 1-RTT packets. The frame is reused by the next call for the same space.
  [[nodiscard]] virtual wire::AckFrame* GetAckFrame(protocol::EncryptionLevel level, base::Time now,
                                                    bool only_if_queued) = 0;
  // When a delayed application-data ACK becomes due; none while nothing is delayed.
  [[nodiscard]] virtual std::optional<base::Time> GetAlarmTimeout() const = 0;
  // Asked before a packet is processed, only for spaces whose keys are still held.
  [[nodiscard]] virtual bool IsPotentiallyDuplicate(protocol::PacketNumber pn,
                                                    protocol::EncryptionLevel level) const = 0;
  // Records a processed packet. An error (a 0-RTT packet numbered after the first 1-RTT one, a
  // duplicate that was not filtered) closes the connection.
  [[nodiscard]] virtual base::Result<void> ReceivedPacket(protocol::PacketNumber pn,
                                                          protocol::ECN ecn,
                                                          protocol::EncryptionLevel level,
                                                          base::Time rcv_time,
                                                          bool ack_eliciting) = 0;
};

// `sent_packets` outlives the handler; `flags` (may be null) is read here only. Called by the
// constructor of the ACK handler pair.
[[nodiscard]] std::unique_ptr<ReceivedPacketHandler> newReceivedPacketHandler(
    sentPacketTracker& sent_packets, utils::Logger logger, const GamingModeFlags* flags);

}  // namespace quic::ackhandler
