#pragma once

// The 12-byte yamux frame header: version, type, flags, stream ID and length, big-endian.

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"

namespace p2p::yamux {

inline constexpr uint8_t kProtocolVersion = 0;
inline constexpr size_t kHeaderSize = 12;

enum class FrameType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

inline constexpr uint16_t kFlagSYN = 0x1;
inline constexpr uint16_t kFlagACK = 0x2;
inline constexpr uint16_t kFlagFIN = 0x4;
inline constexpr uint16_t kFlagRST = 0x8;

// Go-away codes of the published protocol.
inline constexpr uint32_t kGoAwayNormal = 0;
inline constexpr uint32_t kGoAwayProtocolError = 1;
inline constexpr uint32_t kGoAwayInternalError = 2;

// The window every stream starts with before any update.
inline constexpr uint32_t kInitialWindow = 256 * 1024;

struct Header {
  FrameType Type = FrameType::kData;
  uint16_t Flags = 0;
  uint32_t StreamID = 0;
  // Payload size (data), window delta (window update), opaque value (ping), code (go-away).
  uint32_t Length = 0;

  [[nodiscard]] bool Has(uint16_t flag) const { return (Flags & flag) != 0; }
  bool operator==(const Header&) const = default;
};

[[nodiscard]] std::array<uint8_t, kHeaderSize> EncodeHeader(const Header& h);
// Fails on a short buffer, an unknown version or an unknown type.
[[nodiscard]] base::Result<Header> DecodeHeader(base::ByteSpan in);

}  // namespace p2p::yamux
