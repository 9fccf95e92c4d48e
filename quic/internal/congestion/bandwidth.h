#pragma once

#include <cstdint>
#include <limits>

namespace quic::congestion {

// A data rate in bits per second.
using Bandwidth = uint64_t;

// What the controller answers before it has an RTT sample to derive a rate from.
inline constexpr Bandwidth kUnknownBandwidth = std::numeric_limits<Bandwidth>::max();

}  // namespace quic::congestion
