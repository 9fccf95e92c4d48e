#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "p2p-stack/multiaddr/multiaddr.h"

// Certificate fingerprints in their three forms: raw digest bytes (for the Noise prologue),
// interspersed hex (session descriptions, the DTLS layer's records) and the multibase text of a
// multihash in a /certhash address component.
namespace p2p::webrtc {

// The digest functions a certificate hash can name.
enum class HashAlgorithm : int { kSha1, kSha256, kSha512, kSha3_224, kSha3_384, kMd5 };

// A fingerprint as the DTLS layer reports it: algorithm "sha-256", value in interspersed hex.
struct DTLSFingerprint {
  std::string algorithm;
  std::string value;
};

// A decoded /certhash value.
struct CertHash {
  uint64_t code = 0;  // multihash function code
  base::Bytes digest;
};

// The digest of a certificate's DER bytes. A value outside HashAlgorithm, or a function the
// crypto library does not provide, fails with "fingerprint: hash algorithm is not linked into the
// binary".
[[nodiscard]] base::Result<base::Bytes> parseFingerprint(base::ByteSpan certificate_der,
                                                         HashAlgorithm algorithm);

// The multihash in the first /certhash component of `addr`, in any multibase. The address,
// multibase and multihash codecs' errors pass through unchanged.
[[nodiscard]] base::Result<CertHash> decodeRemoteFingerprint(const multiaddr::Multiaddr& addr);

// The /certhash text of a SHA-256 fingerprint: the digest as a sha2-256 multihash in base64url
// without padding ("u..."). Any other algorithm, or a digest not 32 bytes long, is refused: the
// text would label it sha2-256 and so publish a hash no dialler could match.
[[nodiscard]] base::Result<std::string> encodeDTLSFingerprint(const DTLSFingerprint& fingerprint);

}  // namespace p2p::webrtc
