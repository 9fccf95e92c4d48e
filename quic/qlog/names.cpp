/*
 * Turns protocol codes into the fixed texts shown in traces, with a fallback for values that have
 * no text.
 */
#include "quic/qlog/names.h"

#include <array>

namespace quic::qlog {

std::string_view TransportErrorName(uint64_t code) {
  static constexpr std::array<std::string_view, 0x11> kNames = {
      "no_error",
      "internal_error",
      "connection_refused",
      "flow_control_error",
      "stream_limit_error",
      "stream_state_error",
      "final_size_error",
      "frame_encoding_error",
      "transport_parameter_error",
      "connection_id_limit_error",
      "protocol_violation",
      "invalid_token",
      "application_error",
      "crypto_buffer_exceeded",
      "key_update_error",
      "aead_limit_reached",
      "no_viable_path",
  };
  // The code is the index, so the order of the table is its meaning: 0x0a gives
  // "protocol_violation". The bound is checked first, so 0x11 and above never index the array.
  return code < kNames.size() ? kNames[code] : "";
}

std::string_view StreamTypeName(protocol::StreamType t) {
  switch (t) {
    case protocol::StreamType::kUni:
      return "unidirectional";
    case protocol::StreamType::kBidi:
      return "bidirectional";
  }
  return "unknown stream type";
}

}  // namespace quic::qlog
