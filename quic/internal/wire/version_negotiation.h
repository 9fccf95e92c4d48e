#pragma once

#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/version.h"

namespace quic::wire {

// A Version Negotiation packet (RFC 8999, section 6) listing `versions` plus one reserved
// version at a random place. The server passes the client's source ID as `dest` and the
// client's destination ID as `src`. IDs longer than 255 bytes cannot be encoded and are a
// programming error that stops the process.
[[nodiscard]] base::Bytes ComposeVersionNegotiation(const protocol::ArbitraryLenConnectionID& dest,
                                                    const protocol::ArbitraryLenConnectionID& src,
                                                    std::span<const protocol::Version> versions);

struct VersionNegotiationPacket {
  protocol::ArbitraryLenConnectionID Dest{};
  protocol::ArbitraryLenConnectionID Src{};
  std::vector<protocol::Version> Versions{};  // in packet order, reserved ones included
};
// The caller has checked IsVersionNegotiationPacket; first byte and version are not looked at.
[[nodiscard]] base::Result<VersionNegotiationPacket> ParseVersionNegotiationPacket(
    base::ByteSpan data);

}  // namespace quic::wire
