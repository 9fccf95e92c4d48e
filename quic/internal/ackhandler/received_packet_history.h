#pragma once

#include <vector>

#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/wire/ack_frame.h"

namespace quic::ackhandler {

// The packet numbers received in one packet-number space, as at most 32 ranges. A peer that
// opens more gaps makes the lowest ranges fall out: they are no longer acknowledged, and a
// packet from them that arrives again counts as new. Run loop only.
class receivedPacketHistory {
 public:
  static constexpr size_t kMaxNumAckRanges = 32;

  receivedPacketHistory();

  // Records `p`; false when it was seen already or lies below the deleted part.
  bool ReceivedPacket(protocol::PacketNumber p);
  // Forgets every packet number below `p`; a lower `p` than before changes nothing.
  void DeleteBelow(protocol::PacketNumber p);
  // Appends the ranges to `ranges`, highest first.
  std::vector<wire::AckRange>& AppendAckRanges(std::vector<wire::AckRange>& ranges) const;
  // The highest range, or the zero range when nothing was received.
  [[nodiscard]] wire::AckRange GetHighestAckRange() const;
  [[nodiscard]] bool IsPotentiallyDuplicate(protocol::PacketNumber p) const;

 private:
  struct Interval {
    protocol::PacketNumber Start;
    protocol::PacketNumber End;
  };

  // False when `p` is already in a range.
  bool addToRanges(protocol::PacketNumber p);

  std::vector<Interval> ranges_;  // ascending, neither overlapping nor touching
  protocol::PacketNumber deletedBelow_ = 0;
};

}  // namespace quic::ackhandler
