#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"

namespace quic::handshake {

// The server's secret for address-validation tokens: every server that must read the tokens of
// the others holds the same one. It comes from the server's configuration, never from code.
using TokenProtectorKey = std::array<uint8_t, 32>;

// Seals token plaintexts so that only holders of the key can read or forge them: a fresh 32-byte
// random salt per token, from which HKDF-SHA256 derives an AES-256-GCM key and nonce under the
// protector key, then the ciphertext and its 16-byte tag. Holds only the key: thread-safe.
class TokenProtector {
 public:
  explicit TokenProtector(const TokenProtectorKey& key) : key_(key) {}

  // salt || AES-256-GCM(plaintext).
  [[nodiscard]] base::Bytes NewToken(base::ByteSpan plaintext) const;
  // The plaintext of a token; "token too short: <n>" below 32 bytes, and an authentication
  // failure for anything this key did not seal.
  [[nodiscard]] base::Result<base::Bytes> DecodeToken(base::ByteSpan token) const;

 private:
  TokenProtectorKey key_;
};

}  // namespace quic::handshake
