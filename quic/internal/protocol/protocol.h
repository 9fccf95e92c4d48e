#pragma once

#include <cstdint>
#include <string>

#include "quic/internal/protocol/text.h"

namespace quic::protocol {

// Packet-number space and key epoch of a packet.
enum class EncryptionLevel : uint8_t {
  kInitial = 1,
  kHandshake = 2,
  k0RTT = 3,
  k1RTT = 4,
};
[[nodiscard]] std::string String(EncryptionLevel level);

// Generation counter of the 1-RTT keys.
using KeyPhase = uint64_t;

// The key-phase bit of a short header.
enum class KeyPhaseBit : uint8_t {
  kUndefined = 0,
  kZero = 1,
  kOne = 2,
};
[[nodiscard]] std::string String(KeyPhaseBit bit);

// Even generations use key-phase bit zero, odd ones bit one.
[[nodiscard]] constexpr KeyPhaseBit Bit(KeyPhase phase) {
  return phase % 2 == 0 ? KeyPhaseBit::kZero : KeyPhaseBit::kOne;
}

enum class Perspective : int {
  kServer = 1,
  kClient = 2,
};
[[nodiscard]] std::string String(Perspective p);
[[nodiscard]] constexpr Perspective Opposite(Perspective p) {
  return static_cast<Perspective>(3 - static_cast<int>(p));
}

// Long-header packet type, independent of how a version encodes it in the first byte.
enum class PacketType : uint8_t {
  kInitial = 1,
  kRetry = 2,
  kHandshake = 3,
  k0RTT = 4,
};
[[nodiscard]] std::string String(PacketType t);

// ECN state of a packet. kUnsupported means the socket cannot read or set the codepoint.
enum class ECN : uint8_t {
  kUnsupported = 0,
  kNon = 1,  // Not-ECT
  kECT1 = 2,
  kECT0 = 3,
  kCE = 4,
};
[[nodiscard]] std::string String(ECN ecn);

// The two ECN bits of the IP header; kUnsupported or an unknown value stops the process.
[[nodiscard]] uint8_t ToHeaderBits(ECN ecn);
// The ECN state of a received packet from the two low bits of its IP header's TOS byte.
[[nodiscard]] constexpr ECN ParseECNHeaderBits(uint8_t bits) {
  switch (bits & 0x3) {
    case 1:
      return ECN::kECT1;
    case 2:
      return ECN::kECT0;
    case 3:
      return ECN::kCE;
    default:
      return ECN::kNon;
  }
}

}  // namespace quic::protocol
