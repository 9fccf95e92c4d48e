#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/version.h"

namespace quic::handshake {

// The integrity tag of a Retry packet (RFC 9001, section 5.8; RFC 9369, section 3.3.3):
// AES-128-GCM under the version's fixed key and nonce over the pseudo-packet, which is the
// original destination connection ID (length-prefixed) followed by `retry`, the Retry packet
// without its tag. The server appends it; a client compares it with the last 16 bytes of a
// received Retry. Thread-safe: a process-wide lock guards the shared buffer and AEADs.
[[nodiscard]] std::array<uint8_t, 16> GetRetryIntegrityTag(
    base::ByteSpan retry, const protocol::ConnectionID& orig_dest_conn_id,
    protocol::Version version);

}  // namespace quic::handshake
