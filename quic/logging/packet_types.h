#pragma once

#include <cstdint>
#include <string_view>

#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/header.h"

namespace quic::logging {

// Packet kinds as traces name them (qlog).
enum class PacketType : uint8_t {
  kInitial = 0,
  kHandshake = 1,
  kRetry = 2,
  k0RTT = 3,
  kVersionNegotiation = 4,
  k1RTT = 5,
  kStatelessReset = 6,
  kNotDetermined = 7,
};

// The qlog text; empty for kNotDetermined, "unknown packet type" for values out of range.
[[nodiscard]] std::string_view String(PacketType t);

// The type of a parsed long header: version 0 is Version Negotiation, a type without a trace
// form is not determined.
[[nodiscard]] PacketType PacketTypeOf(const wire::Header& hdr);

// Why a received packet was dropped.
enum class PacketDropReason : uint8_t {
  kKeyUnavailable = 0,
  kUnknownConnectionID = 1,
  kHeaderParseError = 2,
  kPayloadDecryptError = 3,
  kProtocolViolation = 4,
  kDoSPrevention = 5,
  kUnsupportedVersion = 6,
  kUnexpectedPacket = 7,
  kUnexpectedSourceConnectionID = 8,
  kUnexpectedVersion = 9,
  kDuplicate = 10,
};

// The qlog text; "unknown packet drop reason" for values out of range.
[[nodiscard]] std::string_view String(PacketDropReason r);

// A 1-RTT packet's header as traces show it.
struct ShortHeader {
  protocol::ConnectionID DestConnectionID;
  protocol::PacketNumber PacketNumber = protocol::kInvalidPacketNumber;
  protocol::PacketNumberLen PacketNumberLen = 0;
  protocol::KeyPhaseBit KeyPhase = protocol::KeyPhaseBit::kUndefined;
};

}  // namespace quic::logging
