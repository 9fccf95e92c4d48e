#pragma once

#include <optional>

#include "base/time.h"
#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/protocol/params.h"

namespace quic::congestion {

// What the sent-packet handler asks of its congestion controller. An interface so that the
// handler's tests can stand a scripted controller in its place. Run loop only.
class SendAlgorithmWithDebugInfos {
 public:
  virtual ~SendAlgorithmWithDebugInfos() = default;

  [[nodiscard]] virtual bool CanSend(protocol::ByteCount bytesInFlight) const = 0;
  [[nodiscard]] virtual protocol::ByteCount GetCongestionWindow() const = 0;
  [[nodiscard]] virtual bool HasPacingBudget(base::Time now) const = 0;
  [[nodiscard]] virtual bool InRecovery() const = 0;
  [[nodiscard]] virtual bool InSlowStart() const = 0;
  // Called after each new RTT sample.
  virtual void MaybeExitSlowStart() = 0;
  // The packets one loss-detection pass (one ACK's or one alarm's) declared lost, with their
  // summed length as `lostBytes` and the largest of their numbers, or an ECN congestion signal
  // (0 lost bytes).
  virtual void OnCongestionEvent(protocol::PacketNumber packetNumber, protocol::ByteCount lostBytes,
                                 protocol::ByteCount priorInFlight) = 0;
  virtual void OnPacketAcked(protocol::PacketNumber packetNumber, protocol::ByteCount ackedBytes,
                             protocol::ByteCount priorInFlight, base::Time eventTime) = 0;
  virtual void OnPacketSent(base::Time sentTime, protocol::ByteCount bytesInFlight,
                            protocol::PacketNumber packetNumber, protocol::ByteCount bytes,
                            bool isRetransmittable) = 0;
  // The path's datagram size only grows; a smaller one is a programming error.
  virtual void SetMaxDatagramSize(protocol::ByteCount size) = 0;
  // When the pacer lets the next packet go; nullopt means now.
  [[nodiscard]] virtual std::optional<base::Time> TimeUntilSend(
      protocol::ByteCount bytesInFlight) const = 0;
};

}  // namespace quic::congestion
