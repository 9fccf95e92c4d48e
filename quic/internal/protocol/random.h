#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"

namespace quic::protocol {

// Fills `out` from the cryptographic random source. Thread-safe.
[[nodiscard]] base::Result<void> ReadCryptoRandom(std::span<uint8_t> out);

}  // namespace quic::protocol
