#pragma once

// The Diffie-Hellman function of the Noise handshake: X25519 (RFC 7748) through libcrypto.

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"
#include "p2p-stack/core/crypto/key.h"

namespace p2p::noise {

inline constexpr size_t kDHLen = 32;

using DHPublicKey = std::array<uint8_t, kDHLen>;

// A Curve25519 key pair. The private half is wiped when the pair goes away.
struct DHKey {
  std::array<uint8_t, kDHLen> Private{};
  DHPublicKey Public{};

  DHKey() = default;
  DHKey(const DHKey&) = default;
  DHKey& operator=(const DHKey&) = default;
  ~DHKey();
};

// A key pair whose private key is 32 bytes of `random`; the source's error is returned as is.
[[nodiscard]] base::Result<DHKey> GenerateKeypair(const crypto::RandomSource& random);
// The pair of a given private key (any 32 bytes; X25519 clamps them itself).
[[nodiscard]] base::Result<DHKey> KeypairFromPrivate(base::ByteSpan private_key);
// The shared secret of `local` and the peer's public key. A peer key of low order, which
// would give the all-zero secret, is refused.
[[nodiscard]] base::Result<std::array<uint8_t, kDHLen>> DH(const DHKey& local,
                                                           const DHPublicKey& remote);

}  // namespace p2p::noise
