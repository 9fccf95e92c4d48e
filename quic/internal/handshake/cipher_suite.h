#pragma once

#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "quic/internal/handshake/aead.h"
#include "quic/internal/handshake/hkdf.h"
#include "quic/internal/protocol/version.h"

namespace quic::handshake {

inline constexpr uint16_t kTLSAES128GCMSHA256 = 0x1301;
inline constexpr uint16_t kTLSAES256GCMSHA384 = 0x1302;
inline constexpr uint16_t kTLSChaCha20Poly1305SHA256 = 0x1303;

// One of the three TLS 1.3 cipher suites QUIC packets are protected with.
struct cipherSuite {
  uint16_t ID;
  handshake::Hash Hash;
  int KeyLen;
  std::unique_ptr<xorNonceAEAD> (*AEAD)(base::ByteSpan key, base::ByteSpan iv);

  [[nodiscard]] static constexpr int IVLen() { return 12; }
};

// The suite with TLS number `id`. Any other number is a programming error (the TLS layer only
// negotiates these three) and stops the process with "unknown cypher suite: <id>".
[[nodiscard]] const cipherSuite& GetCipherSuite(uint16_t id);

// The packet AEAD of a traffic secret: key and IV expanded with the labels of `version`.
[[nodiscard]] std::unique_ptr<xorNonceAEAD> createAEAD(const cipherSuite& suite,
                                                       base::ByteSpan traffic_secret,
                                                       protocol::Version version);

}  // namespace quic::handshake
