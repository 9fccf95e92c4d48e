/*
 * Holds the fixed parameters of each supported suite in function-local statics, so returned
 * references stay valid, and expands traffic secrets into packet AEADs with them.
 */
#include "quic/internal/handshake/cipher_suite.h"

#include <fmt/format.h>

#include "quic/internal/handshake/hkdf_labels.h"
#include "quic/internal/protocol/panic.h"

namespace quic::handshake {

const cipherSuite& GetCipherSuite(uint16_t id) {
  // AES-128 and AES-256 share a constructor, which picks the cipher by key length, 16 or 32 bytes.
  static const cipherSuite kAES128{kTLSAES128GCMSHA256, Hash::kSHA256, 16, NewAESGCMAEAD};
  static const cipherSuite kAES256{kTLSAES256GCMSHA384, Hash::kSHA384, 32, NewAESGCMAEAD};
  static const cipherSuite kChaCha{kTLSChaCha20Poly1305SHA256, Hash::kSHA256, 32,
                                   NewChaCha20Poly1305AEAD};
  switch (id) {
    case kTLSAES128GCMSHA256:
      return kAES128;
    case kTLSAES256GCMSHA384:
      return kAES256;
    case kTLSChaCha20Poly1305SHA256:
      return kChaCha;
    default:
      protocol::Panic(fmt::format("unknown cypher suite: {}", id));
  }
}

std::unique_ptr<xorNonceAEAD> createAEAD(const cipherSuite& suite, base::ByteSpan traffic_secret,
                                         protocol::Version version) {
  // Key and IV come from the same secret and are kept apart by their labels.
  const base::Bytes key =
      HkdfExpandLabel(suite.Hash, traffic_secret, {}, KeyLabel(version), suite.KeyLen);
  const base::Bytes iv =
      HkdfExpandLabel(suite.Hash, traffic_secret, {}, IVLabel(version), suite.IVLen());
  return suite.AEAD(key, iv);
}

}  // namespace quic::handshake
