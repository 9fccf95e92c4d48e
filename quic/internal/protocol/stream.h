#pragma once

#include <compare>
#include <cstdint>
#include <functional>

#include "quic/internal/protocol/protocol.h"

namespace quic::protocol {

enum class StreamType : uint8_t {
  kUni = 0,
  kBidi = 1,
};

struct StreamID;

// A count of streams of one kind: the unit of stream limits.
struct StreamNum {
  int64_t value = 0;

  // The ID of the num-th stream of its kind; kInvalidStreamID for 0.
  [[nodiscard]] constexpr protocol::StreamID StreamID(StreamType type, Perspective pers) const;

  friend constexpr auto operator<=>(const StreamNum&, const StreamNum&) = default;
};

// A stream ID (RFC 9000, section 2.1): bit 0 tells the initiator, bit 1 the direction.
struct StreamID {
  int64_t value = 0;

  [[nodiscard]] constexpr Perspective InitiatedBy() const {
    return (value & 1) != 0 ? Perspective::kServer : Perspective::kClient;
  }
  [[nodiscard]] constexpr StreamType Type() const {
    return (value & 2) != 0 ? StreamType::kUni : StreamType::kBidi;
  }
  // The 1-based count of streams of its kind up to and including this one.
  [[nodiscard]] constexpr protocol::StreamNum StreamNum() const {
    return protocol::StreamNum{value / 4 + 1};
  }

  friend constexpr auto operator<=>(const StreamID&, const StreamID&) = default;
};

inline constexpr StreamID kInvalidStreamID{-1};

constexpr StreamID StreamNum::StreamID(StreamType type, Perspective pers) const {
  if (value == 0) return kInvalidStreamID;
  int64_t first = 0;
  if (type == StreamType::kBidi && pers == Perspective::kServer) first = 1;
  if (type == StreamType::kUni && pers == Perspective::kClient) first = 2;
  if (type == StreamType::kUni && pers == Perspective::kServer) first = 3;
  return protocol::StreamID{first + 4 * (value - 1)};
}

}  // namespace quic::protocol

template <>
struct std::hash<quic::protocol::StreamID> {
  size_t operator()(quic::protocol::StreamID id) const noexcept {
    return std::hash<int64_t>{}(id.value);
  }
};

template <>
struct fmt::formatter<quic::protocol::StreamID> : fmt::formatter<int64_t> {
  auto format(quic::protocol::StreamID id, fmt::format_context& ctx) const {
    return fmt::formatter<int64_t>::format(id.value, ctx);
  }
};

template <>
struct fmt::formatter<quic::protocol::StreamNum> : fmt::formatter<int64_t> {
  auto format(quic::protocol::StreamNum num, fmt::format_context& ctx) const {
    return fmt::formatter<int64_t>::format(num.value, ctx);
  }
};
