#pragma once

// The dial data a server asks for before it dials an address that is not the requester's own:
// the requester pays in bytes sent for the dial it asks for. The data is counted, never decoded
// or kept.

#include <cstdint>

#include "base/random.h"
#include "base/result.h"
#include "p2p-stack/core/network/mux.h"
#include "p2p-stack/p2p/protocol/autonatv2/message.h"
#include "p2p-stack/p2p/protocol/circuitv2/delimited.h"

namespace p2p::autonatv2 {

// Dial data asked for: kMinDialData + a uniform draw below kDialDataSpread bytes.
inline constexpr uint64_t kMinDialData = 30'000;
inline constexpr uint64_t kDialDataSpread = 70'000;
// A frame carrying less while data is still owed ends the request: tiny frames would cost the
// server a read each for next to nothing.
inline constexpr int64_t kMinDialDataFrame = 100;

// Asks for an amount of dial data for the address at `index` through `w` (reusing `msg`), then
// reads it from `s`.
[[nodiscard]] base::Result<void> getDialData(circuitv2::DelimitedWriter& w, network::MuxedStream& s,
                                             pb::Message& msg, uint32_t index,
                                             base::Random& random);

// Reads frames from `r` until they carry `numBytes` of data, each into the same pooled buffer.
[[nodiscard]] base::Result<void> readDialData(uint64_t numBytes, network::MuxedStream& r);

}  // namespace p2p::autonatv2
