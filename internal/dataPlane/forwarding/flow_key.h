#pragma once

// The flow of a packet: 13 key bytes (source and destination IPv4 address, source and
// destination port, protocol) and their 32-bit hash, which picks the shard (its three lowest
// bits) and the flow within it. Thread-safe; the key lives on the caller's stack, so no packet
// costs an allocation or a trip to a pool.

#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.h"

namespace zerla::forwarding {

using FlowKey = std::array<uint8_t, 13>;

// None for a packet shorter than 20 bytes. TCP and UDP ports are bytes 20-23 whatever the
// header length says, and only when the packet is longer than 23 bytes; otherwise 0.
[[nodiscard]] std::optional<FlowKey> getFlowKey(base::ByteSpan packet);

// The low 32 bits of XXH64 (seed 0) of the key.
[[nodiscard]] uint32_t hash(const FlowKey& key);

}  // namespace zerla::forwarding
