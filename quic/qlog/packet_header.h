#pragma once

// The header records of packet events, built from the traced headers by copying what they show.

#include <optional>

#include "base/bytes.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/wire/extended_header.h"
#include "quic/logging/packet_types.h"
#include "quic/qlog/json_writer.h"

namespace quic::qlog {

// An address-validation token.
struct token {
  base::Bytes Raw;

  void Encode(JsonWriter& w) const;  // the members: "data" in hex
};

// Long-header and Retry packets.
struct packetHeader {
  logging::PacketType PacketType = logging::PacketType::kNotDetermined;
  protocol::KeyPhaseBit KeyPhaseBit = protocol::KeyPhaseBit::kUndefined;
  protocol::PacketNumber PacketNumber = 0;
  protocol::Version Version{};
  protocol::ConnectionID SrcConnectionID;
  protocol::ConnectionID DestConnectionID;
  std::optional<token> Token;

  void Encode(JsonWriter& w) const;
};

// 1-RTT packets.
struct shortHeader {
  protocol::ConnectionID DestConnectionID;
  protocol::PacketNumber PacketNumber = 0;
  protocol::KeyPhaseBit KeyPhaseBit = protocol::KeyPhaseBit::kUndefined;

  void Encode(JsonWriter& w) const;
};

struct packetHeaderVersionNegotiation {
  protocol::ArbitraryLenConnectionID SrcConnectionID;
  protocol::ArbitraryLenConnectionID DestConnectionID;

  void Encode(JsonWriter& w) const;
};

// Buffered and dropped packets, whose number may be unknown (kInvalidPacketNumber).
struct packetHeaderWithType {
  logging::PacketType PacketType = logging::PacketType::kNotDetermined;
  protocol::PacketNumber PacketNumber = protocol::kInvalidPacketNumber;

  void Encode(JsonWriter& w) const;
};

// Lost packets, whose number is always known.
struct packetHeaderWithTypeAndPacketNumber {
  logging::PacketType PacketType = logging::PacketType::kNotDetermined;
  protocol::PacketNumber PacketNumber = 0;

  void Encode(JsonWriter& w) const;
};

[[nodiscard]] packetHeader transformLongHeader(const wire::ExtendedHeader& hdr);
[[nodiscard]] shortHeader transformShortHeader(const logging::ShortHeader& hdr);

}  // namespace quic::qlog
