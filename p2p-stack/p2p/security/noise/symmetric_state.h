#pragma once

// The Noise symmetric state over SHA-256: the chaining key, the handshake hash and the cipher
// state that the handshake keys as it goes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/result.h"
#include "p2p-stack/p2p/security/noise/cipher_state.h"

namespace p2p::noise {

inline constexpr size_t kHashLen = 32;

using Hash = std::array<uint8_t, kHashLen>;

// SHA-256 of the concatenation of `parts`.
[[nodiscard]] Hash Sha256(std::initializer_list<base::ByteSpan> parts);
// The Noise HKDF: HMAC-SHA256 extraction with `chaining_key` as salt, then two outputs.
[[nodiscard]] std::pair<Hash, Hash> Hkdf2(const Hash& chaining_key, base::ByteSpan input);

class SymmetricState {
 public:
  // h is the protocol name padded with zeros when it fits in a hash, else its hash; ck = h.
  explicit SymmetricState(std::string_view protocol_name);

  void MixKey(base::ByteSpan input_key_material);
  void MixHash(base::ByteSpan data);
  // Encrypts with h as associated data (or copies, before any key) into `out`, then mixes the
  // result into h. `out` needs plaintext.size() + kTagLen bytes once keyed.
  [[nodiscard]] base::Result<size_t> EncryptAndHash(base::ByteSpan plaintext,
                                                    std::span<uint8_t> out);
  // The reverse; `out` must not overlap `ciphertext`, which is mixed in after opening.
  [[nodiscard]] base::Result<size_t> DecryptAndHash(base::ByteSpan ciphertext,
                                                    std::span<uint8_t> out);
  // The two transport cipher states: initiator-to-responder first.
  [[nodiscard]] std::pair<CipherState, CipherState> Split() const;

  [[nodiscard]] bool HasKey() const { return cipher_.HasKey(); }
  [[nodiscard]] const Hash& HandshakeHash() const { return h_; }

 private:
  Hash ck_{};
  Hash h_{};
  CipherState cipher_;
};

}  // namespace p2p::noise
