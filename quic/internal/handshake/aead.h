#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "base/bytes.h"

namespace quic::handshake {

// The length of a plaintext gathered from `parts`.
[[nodiscard]] inline size_t PlaintextSize(std::span<const base::ByteSpan> parts) {
  size_t n = 0;
  for (const base::ByteSpan part : parts) n += part.size();
  return n;
}

// An AEAD of libcrypto with 12-byte nonces and 16-byte tags: AES-128-GCM, AES-256-GCM or
// ChaCha20-Poly1305. The key schedule is set up once; each call only sets the nonce, so sealing
// and opening allocate nothing. Not for use by two threads at once.
//
// It calls the implementation of libcrypto's provider directly rather than through EVP, whose
// per-call layer asks the provider for the IV length at every nonce and passes the tag through
// its control switch: parameter look-ups by name that cost a sixth of a packet's seal.
class EvpAead {
 public:
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  // A 16- or 32-byte key selects AES-128 or AES-256; any other length is a programming error
  // that stops the process.
  [[nodiscard]] static EvpAead AESGCM(base::ByteSpan key);
  // A 32-byte key; any other length stops the process.
  [[nodiscard]] static EvpAead ChaCha20Poly1305(base::ByteSpan key);

  // Writes the ciphertext and tag of `plaintext` to the first plaintext.size() + kTagSize bytes
  // of `dst`. `dst` either starts where `plaintext` does (sealing in place) or does not overlap
  // it. A `dst` that is too short is a programming error and stops the process.
  void Seal(std::span<uint8_t> dst, base::ByteSpan nonce, base::ByteSpan plaintext,
            base::ByteSpan additional_data) {
    Seal(dst, nonce, std::span(&plaintext, 1), additional_data);
  }
  // As Seal, with the plaintext gathered from `parts` in order, so that a packet's payload is
  // sealed straight from where its pieces lie instead of being copied together first. Each part
  // either starts where its ciphertext goes or does not overlap `dst`.
  void Seal(std::span<uint8_t> dst, base::ByteSpan nonce, std::span<const base::ByteSpan> parts,
            base::ByteSpan additional_data);
  // Writes the plaintext of `ciphertext` (which ends in the tag) to `dst`, in place or disjoint
  // as for Seal. False when `ciphertext` is shorter than a tag or fails authentication; the
  // bytes of `dst` are then undefined.
  [[nodiscard]] bool Open(std::span<uint8_t> dst, base::ByteSpan nonce, base::ByteSpan ciphertext,
                          base::ByteSpan additional_data);

 private:
  // The provider's functions of one cipher, found once per process.
  struct Impl;
  struct CtxFree {
    const Impl* impl;
    void operator()(void* ctx) const;
  };
  using Ctx = std::unique_ptr<void, CtxFree>;
  EvpAead(const Impl& impl, base::ByteSpan key);

  const Impl* impl_;
  Ctx seal_ctx_;
  Ctx open_ctx_;
};

// The packet AEAD of QUIC (RFC 9001, section 5.3): the nonce of a packet is the 12-byte IV with
// the packet number, big-endian and left-padded, XORed into it. The IV stays untouched; every
// call builds its nonce on the stack.
class xorNonceAEAD {
 public:
  xorNonceAEAD(std::span<const uint8_t, EvpAead::kNonceSize> nonce_mask, EvpAead aead)
      : aead_(std::move(aead)) {
    std::copy(nonce_mask.begin(), nonce_mask.end(), nonceMask_.begin());
  }

  // The nonce a caller passes is the 8-byte packet number.
  [[nodiscard]] static constexpr size_t NonceSize() { return 8; }
  [[nodiscard]] static constexpr size_t Overhead() { return EvpAead::kTagSize; }

  // As EvpAead::Seal and Open, with the packet number as nonce.
  void Seal(std::span<uint8_t> dst, uint64_t nonce, base::ByteSpan plaintext,
            base::ByteSpan additional_data) {
    Seal(dst, nonce, std::span(&plaintext, 1), additional_data);
  }
  void Seal(std::span<uint8_t> dst, uint64_t nonce, std::span<const base::ByteSpan> parts,
            base::ByteSpan additional_data);
  [[nodiscard]] bool Open(std::span<uint8_t> dst, uint64_t nonce, base::ByteSpan ciphertext,
                          base::ByteSpan additional_data);

 private:
  [[nodiscard]] std::array<uint8_t, EvpAead::kNonceSize> Nonce(uint64_t nonce) const;

  std::array<uint8_t, EvpAead::kNonceSize> nonceMask_{};
  EvpAead aead_;
};

// The two packet AEAD constructors of the cipher suites. The IV must be 12 bytes, else the
// process stops with "tls: internal error: wrong nonce length".
[[nodiscard]] std::unique_ptr<xorNonceAEAD> NewAESGCMAEAD(base::ByteSpan key, base::ByteSpan iv);
[[nodiscard]] std::unique_ptr<xorNonceAEAD> NewChaCha20Poly1305AEAD(base::ByteSpan key,
                                                                    base::ByteSpan iv);

}  // namespace quic::handshake
