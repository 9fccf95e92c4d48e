#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/wire/frame.h"
#include "quic/internal/wire/frame_reader.h"

namespace quic::wire {

// Every packet number from Smallest to Largest, both included.
struct AckRange {
  protocol::PacketNumber Smallest = 0;
  protocol::PacketNumber Largest = 0;

  [[nodiscard]] protocol::PacketNumber Len() const { return Largest - Smallest + 1; }
  friend bool operator==(const AckRange&, const AckRange&) = default;
};

// An ACK frame (types 0x02 and 0x03). A valid frame has at least one range, ranges highest
// first, and at least one missing packet number between two neighbouring ranges. The record is
// reused: the parser and each packet-number space keep one and Reset it between uses.
struct AckFrame final : Frame {
  std::vector<AckRange> AckRanges;
  base::Duration DelayTime{0};
  uint64_t ECT0 = 0;
  uint64_t ECT1 = 0;
  uint64_t ECNCE = 0;

  // Writes at most as many ranges as keep the frame near 1000 bytes, dropping the lowest ones.
  [[nodiscard]] base::Result<void> Append(base::Bytes& b, protocol::Version v) const override;
  [[nodiscard]] protocol::ByteCount Length(protocol::Version v) const override;
  [[nodiscard]] std::string String() const override;

  // These three need at least one range.
  [[nodiscard]] protocol::PacketNumber LargestAcked() const { return AckRanges.front().Largest; }
  [[nodiscard]] protocol::PacketNumber LowestAcked() const { return AckRanges.back().Smallest; }
  [[nodiscard]] bool AcksPacket(protocol::PacketNumber pn) const;

  [[nodiscard]] bool HasMissingRanges() const { return AckRanges.size() > 1; }
  // Empties the frame for the next use; the range storage is kept.
  void Reset();

 private:
  [[nodiscard]] bool HasECN() const { return ECT0 != 0 || ECT1 != 0 || ECNCE != 0; }
  [[nodiscard]] size_t NumEncodableAckRanges() const;
};

// Parses the body of an ACK frame of `type` (0x02 or 0x03) into `frame`, which the caller has
// Reset. The ACK Delay field counts units of 2^ack_delay_exponent microseconds; a delay beyond
// the range of base::Duration becomes the largest duration. On failure `frame` may hold some of
// the ranges.
[[nodiscard]] base::Result<void> ParseAckFrame(FrameReader& r, uint64_t type,
                                               uint8_t ack_delay_exponent, AckFrame& frame);

}  // namespace quic::wire
