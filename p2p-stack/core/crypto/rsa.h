#pragma once

#include <openssl/evp.h>

#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/crypto/openssl_util.h"

namespace p2p::crypto {

// Modulus size limits, fixed before main: 2048 to 8192 bits, or from 512 bits when the
// environment variable LIBP2P_ALLOW_WEAK_RSA_KEYS is present at start (any value).
inline constexpr int kMaxRsaKeyBits = 8192;
[[nodiscard]] int MinRsaKeyBits();

// RSASSA-PKCS1-v1_5 with SHA-256.
class RsaPublicKey final : public PubKey {
 public:
  explicit RsaPublicKey(OsslPtr<EVP_PKEY> k) : k_(std::move(k)) {}
  bool Equals(const Key& other) const override;
  // DER SubjectPublicKeyInfo.
  base::Result<base::Bytes> Raw() const override;
  KeyType Type() const override { return KeyType::RSA; }
  // A signature that does not match is false with a verification error.
  base::Result<bool> Verify(base::ByteSpan data, base::ByteSpan sig) const override;
  EVP_PKEY* Native() const { return k_.get(); }

 private:
  OsslPtr<EVP_PKEY> k_;
};

class RsaPrivateKey final : public PrivKey {
 public:
  // Throws UnexpectedFailure when the library cannot split off the public half.
  explicit RsaPrivateKey(OsslPtr<EVP_PKEY> sk);
  // Equal moduli and public exponents: only the public half is compared.
  bool Equals(const Key& other) const override;
  PubKeyPtr GetPublic() const override { return public_; }
  // DER PKCS #1 RSAPrivateKey.
  base::Result<base::Bytes> Raw() const override;
  base::Result<base::Bytes> Sign(base::ByteSpan data) const override;
  KeyType Type() const override { return KeyType::RSA; }

 private:
  OsslPtr<EVP_PKEY> sk_;
  std::shared_ptr<const RsaPublicKey> public_;
};

[[nodiscard]] base::Result<PubKeyPtr> UnmarshalRsaPublicKey(base::ByteSpan raw);
[[nodiscard]] base::Result<PrivKeyPtr> UnmarshalRsaPrivateKey(base::ByteSpan raw);

}  // namespace p2p::crypto
