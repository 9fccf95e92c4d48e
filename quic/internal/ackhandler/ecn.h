#pragma once

#include <cstdint>
#include <span>

#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/log.h"
#include "quic/logging/connection_tracer.h"

namespace quic::ackhandler {

// What the sent-packet handler asks of ECN validation. An interface so that the handler's tests
// can script it.
class ecnHandler {
 public:
  virtual ~ecnHandler() = default;

  // `ackedPacketNumbers`: the 1-RTT packets this ACK newly acknowledges; the counts are the
  // ACK's ECN counts. True when the ACK signals congestion.
  [[nodiscard]] virtual bool HandleNewlyAcked(
      std::span<const protocol::PacketNumber> ackedPacketNumbers, int64_t ect0, int64_t ect1,
      int64_t ecnce) = 0;
  virtual void LostPacket(protocol::PacketNumber pn) = 0;
  // The mark for the next short-header packet.
  [[nodiscard]] virtual protocol::ECN Mode() = 0;
  virtual void SentPacket(protocol::PacketNumber pn, protocol::ECN ecn) = 0;
};

// Validates that the path carries ECN marks (RFC 9000, section 13.4.2). The first 10 short-header
// packets go out ECT(0); later ones Not-ECT until an ACK shows that the marks of a testing packet
// arrived, then ECT(0) again. Any inconsistency in the peer's counts (missing, decreasing, more
// than sent, fewer than acknowledged), the loss of every testing packet, or testing packets that
// all come back CE (a path that rewrites marks) switches ECN off for the connection for good.
// CE counts signal congestion only once the path is confirmed.
// `tracer` (may be null) outlives the tracker. Run loop only.
class ecnTracker final : public ecnHandler {
 public:
  ecnTracker(const logging::ConnectionTracer* tracer, utils::Logger logger);

  [[nodiscard]] bool HandleNewlyAcked(std::span<const protocol::PacketNumber> ackedPacketNumbers,
                                      int64_t ect0, int64_t ect1, int64_t ecnce) override;
  void LostPacket(protocol::PacketNumber pn) override;
  [[nodiscard]] protocol::ECN Mode() override;
  void SentPacket(protocol::PacketNumber pn, protocol::ECN ecn) override;

 private:
  enum class State : uint8_t {
    kInitial = 0,
    kTesting = 1,
    kUnknown = 2,
    kCapable = 3,
    kFailed = 4,
  };

  [[nodiscard]] bool isTestingPacket(protocol::PacketNumber pn) const;
  // The mark packet `pn` was sent with, from the packet-number ranges of each phase.
  [[nodiscard]] protocol::ECN ecnMarking(protocol::PacketNumber pn) const;
  // True when it failed the path.
  bool failIfMangled();
  void fail(logging::ECNStateTrigger trigger);
  void trace(logging::ECNState state, logging::ECNStateTrigger trigger) const;

  State state_ = State::kInitial;
  uint8_t numSentTesting_ = 0;
  uint8_t numLostTesting_ = 0;
  protocol::PacketNumber firstTestingPacket_ = protocol::kInvalidPacketNumber;
  protocol::PacketNumber lastTestingPacket_ = protocol::kInvalidPacketNumber;
  protocol::PacketNumber firstCapablePacket_ = protocol::kInvalidPacketNumber;
  int64_t numSentECT0_ = 0;
  int64_t numSentECT1_ = 0;
  int64_t numAckedECT0_ = 0;
  int64_t numAckedECT1_ = 0;
  int64_t numAckedECNCE_ = 0;
  const logging::ConnectionTracer* tracer_;
  utils::Logger logger_;
};

}  // namespace quic::ackhandler
