#pragma once

#include <string_view>

#include "quic/internal/protocol/version.h"

namespace quic::handshake {

// The HKDF-Expand-Label labels of the packet keys, which QUIC version 2 renamed (RFC 9369,
// section 3.3.2); every other version uses those of version 1.
[[nodiscard]] constexpr std::string_view KeyLabel(protocol::Version v) {
  return v == protocol::kVersion2 ? "quicv2 key" : "quic key";
}
[[nodiscard]] constexpr std::string_view IVLabel(protocol::Version v) {
  return v == protocol::kVersion2 ? "quicv2 iv" : "quic iv";
}
[[nodiscard]] constexpr std::string_view HeaderProtectionLabel(protocol::Version v) {
  return v == protocol::kVersion2 ? "quicv2 hp" : "quic hp";
}
[[nodiscard]] constexpr std::string_view KeyUpdateLabel(protocol::Version v) {
  return v == protocol::kVersion2 ? "quicv2 ku" : "quic ku";
}

}  // namespace quic::handshake
