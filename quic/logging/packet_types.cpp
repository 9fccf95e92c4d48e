/*
 * Maps packet types and drop reasons to their trace texts, and parsed long headers to packet
 * types. The texts are looked up by enum value, so the order of each table must follow its enum.
 */
#include "quic/logging/packet_types.h"

#include <array>

namespace quic::logging {

std::string_view String(PacketType t) {
  static constexpr std::array<std::string_view, 7> kTexts = {
      "initial", "handshake", "retry", "0RTT", "version_negotiation", "1RTT", "stateless_reset",
  };
  // The value 7 is just past the table's last index, 6, so without this line it would read as an
  // unknown type.
  if (t == PacketType::kNotDetermined) return "";
  const auto i = static_cast<size_t>(t);
  return i < kTexts.size() ? kTexts[i] : "unknown packet type";
}

PacketType PacketTypeOf(const wire::Header& hdr) {
  // The version is tested first because a Version Negotiation packet is recognised by it, not by
  // its type bits.
  if (hdr.Version == protocol::Version{0}) return PacketType::kVersionNegotiation;
  switch (hdr.Type) {
    case protocol::PacketType::kInitial:
      return PacketType::kInitial;
    case protocol::PacketType::kHandshake:
      return PacketType::kHandshake;
    case protocol::PacketType::kRetry:
      return PacketType::kRetry;
    case protocol::PacketType::k0RTT:
      return PacketType::k0RTT;
  }
  return PacketType::kNotDetermined;
}

std::string_view String(PacketDropReason r) {
  static constexpr std::array<std::string_view, 11> kTexts = {
      "key_unavailable",
      "unknown_connection_id",
      "header_parse_error",
      "payload_decrypt_error",
      "protocol_violation",
      "dos_prevention",
      "unsupported_version",
      "unexpected_packet",
      "unexpected_source_connection_id",
      "unexpected_version",
      "duplicate",
  };
  // Index 10 is the last entry; 11 and above take the fallback.
  const auto i = static_cast<size_t>(r);
  return i < kTexts.size() ? kTexts[i] : "unknown packet drop reason";
}

}  // namespace quic::logging
