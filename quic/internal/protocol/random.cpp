#include "quic/internal/protocol/random.h"

#include <openssl/rand.h>

namespace quic::protocol {

base::Result<void> ReadCryptoRandom(std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return std::unexpected(base::Error("crypto/rand: random source failed"));
  }
  return {};
}

}  // namespace quic::protocol
