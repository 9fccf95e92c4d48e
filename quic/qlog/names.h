#pragma once

// The texts traces name transport errors and stream types by.

#include <cstdint>
#include <string_view>

#include "quic/internal/protocol/stream.h"

namespace quic::qlog {

// "no_error" (0x00) ... "no_viable_path" (0x10); "" for every other code.
[[nodiscard]] std::string_view TransportErrorName(uint64_t code);

// "unidirectional", "bidirectional", "unknown stream type".
[[nodiscard]] std::string_view StreamTypeName(protocol::StreamType t);

}  // namespace quic::qlog
