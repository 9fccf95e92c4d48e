#pragma once

#include <cstdint>

namespace quic::protocol {

using PacketNumber = int64_t;
inline constexpr PacketNumber kInvalidPacketNumber = -1;

// Length of a truncated packet number on the wire: 1 to 4 bytes; 0 is invalid.
using PacketNumberLen = uint8_t;
inline constexpr PacketNumberLen kPacketNumberLenInvalid = 0;
inline constexpr PacketNumberLen kPacketNumberLen1 = 1;
inline constexpr PacketNumberLen kPacketNumberLen2 = 2;
inline constexpr PacketNumberLen kPacketNumberLen3 = 3;
inline constexpr PacketNumberLen kPacketNumberLen4 = 4;

// The truncated length to send `pn` with, given the largest number the peer acknowledged
// (kInvalidPacketNumber when none). Never 1: two bytes cost little and survive more reordering.
[[nodiscard]] constexpr PacketNumberLen PacketNumberLengthForHeader(PacketNumber pn,
                                                                    PacketNumber largest_acked) {
  const PacketNumber unacked = largest_acked == kInvalidPacketNumber ? pn + 1 : pn - largest_acked;
  if (unacked < (PacketNumber{1} << 15)) return kPacketNumberLen2;
  if (unacked < (PacketNumber{1} << 23)) return kPacketNumberLen3;
  return kPacketNumberLen4;
}

// The full packet number closest to largest + 1 whose low 8 × length bits are `truncated`
// (RFC 9000, Appendix A.3). `largest` is the highest number processed in this space, or
// kInvalidPacketNumber.
[[nodiscard]] constexpr PacketNumber DecodePacketNumber(PacketNumberLen length,
                                                        PacketNumber largest,
                                                        PacketNumber truncated) {
  const PacketNumber expected = largest + 1;
  const PacketNumber window = PacketNumber{1} << (8 * length);
  const PacketNumber half_window = window / 2;
  const PacketNumber candidate = (expected & ~(window - 1)) | truncated;
  if (candidate <= expected - half_window && candidate < (PacketNumber{1} << 62) - window) {
    return candidate + window;
  }
  if (candidate > expected + half_window && candidate >= window) return candidate - window;
  return candidate;
}

}  // namespace quic::protocol
