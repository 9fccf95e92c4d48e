/*
 * Implements the long-header sealer and opener by pairing a packet AEAD with a header protector.
 * On receipt, a packet passes through DecryptHeader, then DecodePacketNumber, then Open, because
 * the number is masked until the first step and Open needs it in full. The sealer keeps no
 * packet-number state, while the opener remembers the highest number it has opened.
 */
#pragma once

#include <memory>

#include "quic/internal/handshake/aead.h"
#include "quic/internal/handshake/header_protector.h"
#include "quic/internal/handshake/packet_protection.h"

namespace quic::handshake {

// Initial, 0-RTT and Handshake packets: one packet AEAD and one header protector per direction,
// whose keys never change.
class longHeaderSealer final : public LongHeaderSealer {
 public:
  // Takes ownership of both objects. They are dereferenced without a check later, so neither may
  // be null.
  longHeaderSealer(std::unique_ptr<xorNonceAEAD> aead, std::unique_ptr<headerProtector> hp)
      : aead_(std::move(aead)), headerProtector_(std::move(hp)) {}

  void EncryptHeader(base::ByteSpan sample, uint8_t& first_byte,
                     std::span<uint8_t> pn_bytes) override {
    headerProtector_->EncryptHeader(sample, first_byte, pn_bytes);
  }
  // The overhead is a static property of the AEAD class, so it does not depend on the keys or the
  // cipher held here.
  [[nodiscard]] size_t Overhead() const override { return xorNonceAEAD::Overhead(); }
  std::span<uint8_t> SealParts(std::span<uint8_t> dst, std::span<const base::ByteSpan> parts,
                               protocol::PacketNumber pn, base::ByteSpan additional_data) override;

 private:
  std::unique_ptr<xorNonceAEAD> aead_;
  std::unique_ptr<headerProtector> headerProtector_;
};

class longHeaderOpener final : public LongHeaderOpener {
 public:
  longHeaderOpener(std::unique_ptr<xorNonceAEAD> aead, std::unique_ptr<headerProtector> hp)
      : aead_(std::move(aead)), headerProtector_(std::move(hp)) {}

  [[nodiscard]] protocol::PacketNumber DecodePacketNumber(
      protocol::PacketNumber wire_pn, protocol::PacketNumberLen wire_pn_len) const override {
    // The shared helper takes the length first and the truncated number last, the reverse of this
    // method's own order; swapping them could go unnoticed if both types convert to each other.
    return protocol::DecodePacketNumber(wire_pn_len, highestRcvdPN_, wire_pn);
  }
  void DecryptHeader(base::ByteSpan sample, uint8_t& first_byte,
                     std::span<uint8_t> pn_bytes) override {
    headerProtector_->DecryptHeader(sample, first_byte, pn_bytes);
  }
  // Not const, unlike DecodePacketNumber: a successful call may raise highestRcvdPN_ and so change
  // how the next number is decoded.
  [[nodiscard]] base::Result<std::span<uint8_t>> Open(std::span<uint8_t> dst,
                                                      base::ByteSpan ciphertext,
                                                      protocol::PacketNumber pn,
                                                      base::ByteSpan additional_data) override;

 private:
  std::unique_ptr<xorNonceAEAD> aead_;
  std::unique_ptr<headerProtector> headerProtector_;
  // Starts at 0, not at "none": the first packets of a level decode as if packet 0 was seen.
  protocol::PacketNumber highestRcvdPN_ = 0;
};

}  // namespace quic::handshake
