#pragma once

// The texts traces name transport errors and stream types by, and the packet type of a header.

#include <cstdint>
#include <string_view>

#include "quic/internal/protocol/stream.h"
#include "quic/internal/wire/header.h"
#include "quic/logging/packet_types.h"

namespace quic::qlog {

// The type of a parsed long header: version 0 is Version Negotiation, a type without a trace
// form is not determined.
[[nodiscard]] logging::PacketType PacketTypeOf(const wire::Header& hdr);

// "no_error" (0x00) ... "no_viable_path" (0x10); "" for every other code.
[[nodiscard]] std::string_view TransportErrorName(uint64_t code);

// "unidirectional", "bidirectional", "unknown stream type".
[[nodiscard]] std::string_view StreamTypeName(protocol::StreamType t);

}  // namespace quic::qlog
