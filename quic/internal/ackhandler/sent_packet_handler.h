#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/time.h"
#include "quic/internal/ackhandler/ecn.h"
#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/ackhandler/packet.h"
#include "quic/internal/ackhandler/packet_number_generator.h"
#include "quic/internal/ackhandler/received_packet_handler.h"
#include "quic/internal/ackhandler/send_mode.h"
#include "quic/internal/ackhandler/sent_packet_history.h"
#include "quic/internal/congestion/send_algorithm.h"
#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/rtt_stats.h"
#include "quic/internal/wire/ack_frame.h"
#include "quic/logging/connection_tracer.h"

namespace quic::ackhandler {

// The sending half of loss recovery (RFC 9002): packet numbers, the record of sent packets per
// packet-number space, ACK processing, loss detection by packet and time thresholds, the loss
// and probe-timeout alarm, the server's anti-amplification limit and the choice of what may be
// sent next. Run loop only; frame handlers are called synchronously from these calls. Levels
// that only a programming error can pass stop the process; what a peer can cause is an error.
class SentPacketHandler {
 public:
  virtual ~SentPacketHandler() = default;

  // Forgets a packet-number space once its keys are gone (Initial, Handshake) or 0-RTT was
  // rejected; its packets leave the bytes in flight without being declared lost.
  virtual void DropPackets(protocol::EncryptionLevel level, base::Time now) = 0;
  // The ECN mark for the next packet.
  [[nodiscard]] virtual protocol::ECN ECNMode(bool isShortHeaderPacket) = 0;
  // When OnLossDetectionTimeout is due; none while no alarm is armed.
  [[nodiscard]] virtual std::optional<base::Time> GetLossDetectionTimeout() const = 0;
  // The connection moved to a new path: what was in flight on the old one counts as lost, and
  // RTT and congestion state start afresh (Reno, normal pacing).
  virtual void MigratedPath(base::Time now, protocol::ByteCount initialMaxDatagramSize) = 0;
  // An error closes the connection.
  [[nodiscard]] virtual base::Result<void> OnLossDetectionTimeout(base::Time now) = 0;
  // The next packet number of the space and the length to write it with.
  [[nodiscard]] virtual std::pair<protocol::PacketNumber, protocol::PacketNumberLen>
  PeekPacketNumber(protocol::EncryptionLevel level) const = 0;
  [[nodiscard]] virtual protocol::PacketNumber PopPacketNumber(protocol::EncryptionLevel level) = 0;
  // Hands the frames of the oldest outstanding packet of the space back to their owners for a
  // probe packet; false when there is none (the caller probes with a PING).
  [[nodiscard]] virtual bool QueueProbePacket(protocol::EncryptionLevel level) = 0;
  // True when the ACK newly acknowledged a 1-RTT packet. An ACK of a number never sent or
  // skipped fails with a PROTOCOL_VIOLATION TransportError; the connection closes with it.
  [[nodiscard]] virtual base::Result<bool> ReceivedAck(const wire::AckFrame& ack,
                                                       protocol::EncryptionLevel level,
                                                       base::Time rcvTime) = 0;
  // Every received datagram's size, for the anti-amplification limit.
  virtual void ReceivedBytes(protocol::ByteCount n, base::Time now) = 0;
  // After a Retry: everything sent goes back to its owners and numbering continues afresh.
  virtual void ResetForRetry(base::Time now) = 0;
  [[nodiscard]] virtual ackhandler::SendMode SendMode(base::Time now) const = 0;
  // Records a sent packet. A packet with no frame needs no acknowledgement. The frames' owners
  // hear of each frame's fate once, through its handler. The frames are taken; the lists given
  // may come back empty with the storage of a pooled record, for the next packet to fill.
  virtual void SentPacket(base::Time t, protocol::PacketNumber pn,
                          protocol::PacketNumber largestAcked,
                          std::vector<StreamFrame>&& streamFrames, std::vector<Frame>&& frames,
                          protocol::EncryptionLevel level, protocol::ECN ecn,
                          protocol::ByteCount size, bool isPathMTUProbePacket,
                          bool isPathProbePacket) = 0;
  virtual void SetMaxDatagramSize(protocol::ByteCount size) = 0;
  // When the pacer lets the next packet go; none means now. Asked after SendPacingLimited.
  [[nodiscard]] virtual std::optional<base::Time> TimeUntilSend() const = 0;
};

class sentPacketHandler final : public SentPacketHandler, public sentPacketTracker {
 public:
  // `rttStats`, `clock` and `tracer` (may be null) outlive the handler. The clock feeds the
  // congestion controller's loss model.
  sentPacketHandler(protocol::PacketNumber initialPN, protocol::ByteCount initialMaxDatagramSize,
                    utils::RTTStats& rttStats, bool clientAddressValidated, bool enableECN,
                    protocol::Perspective pers, const logging::ConnectionTracer* tracer,
                    utils::Logger logger, bool gamingMode, base::Clock& clock);
  sentPacketHandler(const sentPacketHandler&) = delete;
  sentPacketHandler& operator=(const sentPacketHandler&) = delete;

  void DropPackets(protocol::EncryptionLevel level, base::Time now) override;
  [[nodiscard]] protocol::ECN ECNMode(bool isShortHeaderPacket) override;
  [[nodiscard]] std::optional<base::Time> GetLossDetectionTimeout() const override {
    return alarm_.Time;
  }
  void MigratedPath(base::Time now, protocol::ByteCount initialMaxDatagramSize) override;
  [[nodiscard]] base::Result<void> OnLossDetectionTimeout(base::Time now) override;
  [[nodiscard]] std::pair<protocol::PacketNumber, protocol::PacketNumberLen> PeekPacketNumber(
      protocol::EncryptionLevel level) const override;
  [[nodiscard]] protocol::PacketNumber PopPacketNumber(protocol::EncryptionLevel level) override;
  [[nodiscard]] bool QueueProbePacket(protocol::EncryptionLevel level) override;
  [[nodiscard]] base::Result<bool> ReceivedAck(const wire::AckFrame& ack,
                                               protocol::EncryptionLevel level,
                                               base::Time rcvTime) override;
  void ReceivedBytes(protocol::ByteCount n, base::Time now) override;
  void ResetForRetry(base::Time now) override;
  [[nodiscard]] ackhandler::SendMode SendMode(base::Time now) const override;
  void SentPacket(base::Time t, protocol::PacketNumber pn, protocol::PacketNumber largestAcked,
                  std::vector<StreamFrame>&& streamFrames, std::vector<Frame>&& frames,
                  protocol::EncryptionLevel level, protocol::ECN ecn, protocol::ByteCount size,
                  bool isPathMTUProbePacket, bool isPathProbePacket) override;
  void SetMaxDatagramSize(protocol::ByteCount size) override;
  [[nodiscard]] std::optional<base::Time> TimeUntilSend() const override;

  // sentPacketTracker
  [[nodiscard]] protocol::PacketNumber GetLowestPacketNotConfirmedAcked() const override {
    return lowestNotConfirmedAcked_;
  }
  void ReceivedPacket(protocol::EncryptionLevel level, base::Time now) override;

 private:
  struct packetNumberSpace {
    explicit packetNumberSpace(std::unique_ptr<packetNumberGenerator> generator)
        : pns(std::move(generator)) {}

    sentPacketHistory history;
    std::unique_ptr<packetNumberGenerator> pns;
    std::optional<base::Time> lossTime;
    std::optional<base::Time> lastAckElicitingPacketTime;
    protocol::PacketNumber largestAcked = protocol::kInvalidPacketNumber;
    protocol::PacketNumber largestSent = protocol::kInvalidPacketNumber;
  };

  // No Time means no alarm.
  struct alarmTimer {
    std::optional<base::Time> Time;
    logging::TimerType TimerType{};
    protocol::EncryptionLevel EncryptionLevel{};
    friend bool operator==(const alarmTimer&, const alarmTimer&) = default;
  };

  // A packet acknowledged by the ACK being processed, before it leaves the history. A path
  // probe's record is already out of the probe list.
  struct ackedPacket {
    protocol::PacketNumber pn;
    std::unique_ptr<packet> pathProbe;
  };

  // Null for a space already dropped.
  [[nodiscard]] packetNumberSpace* getPacketNumberSpace(protocol::EncryptionLevel level);
  [[nodiscard]] const packetNumberSpace* getPacketNumberSpace(
      protocol::EncryptionLevel level) const;
  // For callers that may only name a live space.
  [[nodiscard]] packetNumberSpace& mustGetPacketNumberSpace(protocol::EncryptionLevel level);

  [[nodiscard]] base::Result<void> detectAndRemoveAckedPackets(const wire::AckFrame& ack,
                                                               protocol::EncryptionLevel level);
  void detectLostPackets(base::Time now, protocol::EncryptionLevel level);
  void detectLostPathProbes(base::Time now);
  [[nodiscard]] base::Result<void> onLossDetectionTimeout(base::Time now);

  [[nodiscard]] std::pair<std::optional<base::Time>, protocol::EncryptionLevel>
  getLossTimeAndSpace() const;
  [[nodiscard]] std::pair<std::optional<base::Time>, protocol::EncryptionLevel> getPTOTimeAndSpace(
      base::Time now) const;
  [[nodiscard]] base::Duration getScaledPTO(bool includeMaxAckDelay) const;
  void setLossDetectionTimer(base::Time now);
  [[nodiscard]] alarmTimer computeAlarm(base::Time now) const;

  [[nodiscard]] bool isAmplificationLimited() const;
  [[nodiscard]] bool hasOutstandingCryptoPackets() const;
  [[nodiscard]] bool hasOutstandingPackets() const;
  [[nodiscard]] int numTrackedPackets() const;

  void removeFromBytesInFlight(packet& p);
  // Hands every frame of a lost packet back to its owner; a packet without frames is a bug.
  void queueFramesForRetransmission(packet& p);
  void resetPTOCount();
  void traceUpdatedMetrics() const;

  std::optional<packetNumberSpace> initialPackets_;
  std::optional<packetNumberSpace> handshakePackets_;
  packetNumberSpace appDataPackets_;
  bool peerCompletedAddressValidation_;
  protocol::ByteCount bytesReceived_ = 0;
  protocol::ByteCount bytesSent_ = 0;
  bool peerAddressValidated_;
  bool handshakeConfirmed_ = false;
  protocol::PacketNumber lowestNotConfirmedAcked_ = 0;
  std::vector<std::unique_ptr<packet>> ackedPackets_;
  std::vector<ackedPacket> collected_;
  std::vector<protocol::PacketNumber> scratchPacketNumbers_;
  protocol::ByteCount bytesInFlight_ = 0;
  std::unique_ptr<congestion::SendAlgorithmWithDebugInfos> congestion_;
  utils::RTTStats& rttStats_;
  uint32_t ptoCount_ = 0;
  ackhandler::SendMode ptoMode_ = ackhandler::SendMode::kSendNone;
  int numProbesToSend_ = 0;
  alarmTimer alarm_;
  bool enableECN_;
  std::unique_ptr<ecnHandler> ecnTracker_;
  protocol::Perspective perspective_;
  const logging::ConnectionTracer* tracer_;
  utils::Logger logger_;
  base::Clock& clock_;
};

}  // namespace quic::ackhandler
