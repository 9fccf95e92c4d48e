/*
 * Builds the sealer and opener of Initial packets from a connection ID, a version and the local
 * side. The ID is extracted under a version-specific salt into one secret, which expands into a
 * client and a server secret. Each side seals with its own and opens with the other's, so both
 * must use the same ID and version. Each secret feeds both the packet AEAD and the header
 * protector.
 */
#include "quic/internal/handshake/initial_aead.h"

#include <array>

#include "quic/internal/handshake/cipher_suite.h"
#include "quic/internal/handshake/header_protector.h"
#include "quic/internal/handshake/hkdf.h"
#include "quic/internal/handshake/long_header_aead.h"

namespace quic::handshake {
namespace {

constexpr std::array<uint8_t, 20> kQuicSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                                 0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                                 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<uint8_t, 20> kQuicSaltV2 = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6,
                                                 0xdb, 0x81, 0x93, 0x81, 0xbe, 0x6e, 0x26,
                                                 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};

// Any version other than 2 gets the version 1 salt.
base::ByteSpan InitialSalt(protocol::Version v) {
  return v == protocol::kVersion2 ? base::ByteSpan(kQuicSaltV2) : base::ByteSpan(kQuicSaltV1);
}

}  // namespace

InitialSecrets ComputeInitialSecrets(const protocol::ConnectionID& conn_id,
                                     protocol::Version version) {
  // The connection ID is the input keying material and the constant is the salt. Both are byte
  // spans, so swapping them would still compile but give different keys.
  const base::Bytes initial_secret =
      HkdfExtract(Hash::kSHA256, conn_id.Span(), InitialSalt(version));
  const int len = HashSize(Hash::kSHA256);
  return InitialSecrets{
      .client = HkdfExpandLabel(Hash::kSHA256, initial_secret, {}, "client in", len),
      .server = HkdfExpandLabel(Hash::kSHA256, initial_secret, {}, "server in", len),
  };
}

InitialAEAD NewInitialAEAD(const protocol::ConnectionID& conn_id, protocol::Perspective perspective,
                           protocol::Version version) {
  const InitialSecrets secrets = ComputeInitialSecrets(conn_id, version);
  const bool client = perspective == protocol::Perspective::kClient;
  const base::Bytes& own = client ? secrets.client : secrets.server;
  const base::Bytes& peer = client ? secrets.server : secrets.client;
  // The suite is fixed, as no handshake has negotiated one yet; its SHA-256 matches the hash used
  // for the secrets.
  const cipherSuite& suite = GetCipherSuite(kTLSAES128GCMSHA256);
  // The true arguments select the long header form, which masks four bits of the first byte.
  return InitialAEAD{
      .sealer = std::make_unique<longHeaderSealer>(createAEAD(suite, own, version),
                                                   newHeaderProtector(suite, own, true, version)),
      .opener = std::make_unique<longHeaderOpener>(createAEAD(suite, peer, version),
                                                   newHeaderProtector(suite, peer, true, version)),
  };
}

}  // namespace quic::handshake
