#pragma once

#include <openssl/evp.h>

#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/crypto/openssl_util.h"

namespace p2p::crypto {

// ECDSA with SHA-256 on a named curve (P-256 for keys this stack makes); signatures are the DER
// SEQUENCE of the two integers R and S.
class ECDSAPublicKey final : public PubKey {
 public:
  explicit ECDSAPublicKey(OsslPtr<EVP_PKEY> pub) : pub_(std::move(pub)) {}
  bool Equals(const Key& other) const override { return BasicEquals(*this, other); }
  // DER SubjectPublicKeyInfo, curve by its OID, point uncompressed.
  base::Result<base::Bytes> Raw() const override;
  KeyType Type() const override { return KeyType::ECDSA; }
  // Bytes after the signature's SEQUENCE are ignored.
  base::Result<bool> Verify(base::ByteSpan data, base::ByteSpan sig) const override;
  EVP_PKEY* Native() const { return pub_.get(); }

 private:
  OsslPtr<EVP_PKEY> pub_;
};

class ECDSAPrivateKey final : public PrivKey {
 public:
  // Throws UnexpectedFailure when the library cannot split off the public half.
  explicit ECDSAPrivateKey(OsslPtr<EVP_PKEY> priv);
  bool Equals(const Key& other) const override { return BasicEquals(*this, other); }
  PubKeyPtr GetPublic() const override { return public_; }
  // DER SEC 1 ECPrivateKey with the curve's OID and the public point.
  base::Result<base::Bytes> Raw() const override;
  // A randomised nonce from the secure random source.
  base::Result<base::Bytes> Sign(base::ByteSpan data) const override;
  KeyType Type() const override { return KeyType::ECDSA; }

 private:
  OsslPtr<EVP_PKEY> priv_;
  PubKeyPtr public_;
};

// DER SubjectPublicKeyInfo of an EC key on a named curve.
[[nodiscard]] base::Result<PubKeyPtr> UnmarshalECDSAPublicKey(base::ByteSpan raw);
// DER SEC 1 ECPrivateKey; the curve comes from the encoded OID.
[[nodiscard]] base::Result<PrivKeyPtr> UnmarshalECDSAPrivateKey(base::ByteSpan raw);

}  // namespace p2p::crypto
