#pragma once

#include <cstddef>

#include "base/bytes.h"

namespace quic::testing {

// Seals `packet` (header bytes [0, hdr_len), then the plaintext) in place, appending the
// sealer's tag, and masks the first byte and the packet number that starts at `pn_offset`:
// a protected packet built independently of the packer.
template <typename Sealer>
void ProtectPacket(Sealer& sealer, base::Bytes& packet, size_t pn_offset, size_t hdr_len,
                   int64_t pn) {
  const size_t plaintext_len = packet.size() - hdr_len;
  packet.resize(packet.size() + sealer.Overhead());
  const std::span<uint8_t> body = std::span(packet).subspan(hdr_len);
  sealer.Seal(body, body.first(plaintext_len), pn, std::span(packet).first(hdr_len));
  const size_t pn_len = (packet[0] & 0x03) + 1;
  sealer.EncryptHeader(std::span(packet).subspan(pn_offset + 4, 16), packet[0],
                       std::span(packet).subspan(pn_offset, pn_len));
}

}  // namespace quic::testing
