/*
 * Converts certificate hashes between raw digests, interspersed hex and certhash text.
 * parseFingerprint hashes DER bytes through OpenSSL. decodeRemoteFingerprint unwraps multibase,
 * then multihash, while encodeDTLSFingerprint goes from hex to multihash to multibase. The first
 * step to fail ends the call with an error.
 */
#include "p2p-stack/p2p/transport/webrtc/fingerprint.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <memory>

#include "base/text.h"
#include "p2p-stack/multiformats/multibase.h"
#include "p2p-stack/multiformats/multihash.h"
#include "p2p-stack/p2p/transport/webrtc/hex.h"

namespace p2p::webrtc {
namespace {

constexpr size_t kSha256Size = 32;

// The strings are algorithm names that OpenSSL's fetch knows. An integer cast from outside the
// enum matches no case and yields null, which parseFingerprint turns into an error.
const char* DigestName(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::kSha1:
      return "SHA1";
    case HashAlgorithm::kSha256:
      return "SHA2-256";
    case HashAlgorithm::kSha512:
      return "SHA2-512";
    case HashAlgorithm::kSha3_224:
      return "SHA3-224";
    case HashAlgorithm::kSha3_384:
      return "SHA3-384";
    case HashAlgorithm::kMd5:
      return "MD5";
  }
  return nullptr;
}

// EVP_MD_fetch hands its caller a reference to release, which this deleter does on every return
// path.
struct DigestFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

}  // namespace

base::Result<base::Bytes> parseFingerprint(base::ByteSpan certificate_der,
                                           HashAlgorithm algorithm) {
  const char* name = DigestName(algorithm);
  // Fetched rather than named, so a provider set without the function (a FIPS-only one has no
  // MD5) reads as not linked instead of failing inside the digest call.
  std::unique_ptr<EVP_MD, DigestFree> md(name ? EVP_MD_fetch(nullptr, name, nullptr) : nullptr);
  // Room for the largest digest, cut below to the size OpenSSL reports, such as 32 for SHA-256.
  base::Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  // The null test comes first, so EVP_Digest runs only with a fetched function. A failure inside
  // it gives the same error.
  if (!md || EVP_Digest(certificate_der.data(), certificate_der.size(), digest.data(), &size,
                        md.get(), nullptr) != 1) {
    return std::unexpected(
        base::Error("fingerprint: hash algorithm is not linked into the binary"));
  }
  digest.resize(size);
  return digest;
}

base::Result<CertHash> decodeRemoteFingerprint(const multiaddr::Multiaddr& addr) {
  auto text = addr.ValueForProtocol(multiaddr::kCertHash);
  if (!text) return std::unexpected(std::move(text).error());
  auto decoded = multiformats::MultibaseDecode(*text);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  auto hash = multiformats::DecodeMultihash(decoded->data);
  if (!hash) return std::unexpected(std::move(hash).error());
  // The function code is passed on as decoded, so a caller has to compare it along with the
  // digest.
  return CertHash{.code = hash->code,
                  .digest = base::Bytes(hash->digest.begin(), hash->digest.end())};
}

base::Result<std::string> encodeDTLSFingerprint(const DTLSFingerprint& fingerprint) {
  // The match is exact, so "SHA-256" in capitals is refused too.
  if (fingerprint.algorithm != "sha-256") {
    return std::unexpected(base::Error(
        fmt::format("certificate hash of a {} fingerprint: only sha-256 fingerprints are published",
                    base::Quote(fingerprint.algorithm))));
  }
  auto digest = decodeInterspersedHexFromASCIIString(fingerprint.value);
  if (!digest) return std::unexpected(std::move(digest).error());
  if (digest->size() != kSha256Size) {
    return std::unexpected(base::Error(
        fmt::format("sha-256 fingerprint of {} bytes, want {}", digest->size(), kSha256Size)));
  }
  // Two header bytes and 32 digest bytes make 34, which become 46 base64url characters after the
  // leading 'u'.
  return multiformats::MultibaseEncode(
      multiformats::Encoding::kBase64Url,
      multiformats::EncodeMultihash(multiformats::kSha2_256, *digest));
}

}  // namespace p2p::webrtc
