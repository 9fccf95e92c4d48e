/*
 * Passes packet number and header to the packet AEAD, and lets a successful open advance the
 * number that later truncated packet numbers are decoded against.
 */
#include "quic/internal/handshake/long_header_aead.h"

#include <algorithm>

#include "quic/internal/handshake/crypto_errors.h"

namespace quic::handshake {

std::span<uint8_t> longHeaderSealer::SealParts(std::span<uint8_t> dst,
                                               std::span<const base::ByteSpan> parts,
                                               protocol::PacketNumber pn,
                                               base::ByteSpan additional_data) {
  aead_->Seal(dst, static_cast<uint64_t>(pn), parts, additional_data);
  return dst.first(PlaintextSize(parts) + Overhead());
}

base::Result<std::span<uint8_t>> longHeaderOpener::Open(std::span<uint8_t> dst,
                                                        base::ByteSpan ciphertext,
                                                        protocol::PacketNumber pn,
                                                        base::ByteSpan additional_data) {
  if (!aead_->Open(dst, static_cast<uint64_t>(pn), ciphertext, additional_data)) {
    return std::unexpected(ErrDecryptionFailed());
  }
  // Reached only after authentication, so a forged packet number cannot shift later decoding. The
  // maximum is kept because packets may arrive out of order: after 300, opening 200 leaves 300 in
  // place.
  highestRcvdPN_ = std::max(highestRcvdPN_, pn);
  return dst.first(ciphertext.size() - xorNonceAEAD::Overhead());
}

}  // namespace quic::handshake
