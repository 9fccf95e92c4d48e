#pragma once

// The QUIC layer's stream and connection errors as the network's StreamError and ConnError.

#include <optional>

#include "base/error.h"

namespace p2p::quic {

// Stream and connection codes that do not fit the network's 32 bits, as seen locally.
inline constexpr uint32_t kStreamCodeTooLarge = 0x1009;
inline constexpr uint32_t kConnCodeTooLarge = 0x1008;

// A QUIC stream error becomes a network StreamError, a QUIC application close a network
// ConnError, each keeping the QUIC error as its transport error; anything else passes as it is.
[[nodiscard]] base::Error parseStreamError(base::Error err);

}  // namespace p2p::quic
