#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>

#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/crypto/openssl_util.h"

namespace p2p::crypto {

inline constexpr size_t kSecp256k1PrivateKeySize = 32;

// ECDSA on secp256k1 over the SHA-256 digest; DER signatures with a low S.
class Secp256k1PublicKey final : public PubKey {
 public:
  explicit Secp256k1PublicKey(OsslPtr<EC_POINT> point) : point_(std::move(point)) {}
  bool Equals(const Key& other) const override;
  // The 33-byte compressed point.
  base::Result<base::Bytes> Raw() const override;
  KeyType Type() const override { return KeyType::Secp256k1; }
  // A malformed DER signature is false with an error; a mismatch is false alone.
  base::Result<bool> Verify(base::ByteSpan data, base::ByteSpan sig) const override;
  const EC_POINT* Point() const { return point_.get(); }

 private:
  OsslPtr<EC_POINT> point_;
};

class Secp256k1PrivateKey final : public PrivKey {
 public:
  // `key` is a scalar in [1, n-1]. Throws UnexpectedFailure when the library cannot compute
  // the public point.
  explicit Secp256k1PrivateKey(OsslPtr<BIGNUM> key);
  bool Equals(const Key& other) const override;
  PubKeyPtr GetPublic() const override { return public_; }
  // The 32-byte big-endian scalar.
  base::Result<base::Bytes> Raw() const override;
  // Deterministic: the nonce follows RFC 6979 with HMAC-SHA-256.
  base::Result<base::Bytes> Sign(base::ByteSpan data) const override;
  KeyType Type() const override { return KeyType::Secp256k1; }

 private:
  OsslPtr<BIGNUM> key_;
  std::shared_ptr<const Secp256k1PublicKey> public_;
};

// A SEC 1 point: 33 bytes compressed or 65 bytes uncompressed, on the curve.
[[nodiscard]] base::Result<PubKeyPtr> UnmarshalSecp256k1PublicKey(base::ByteSpan raw);
// A 32-byte big-endian scalar.
[[nodiscard]] base::Result<PrivKeyPtr> UnmarshalSecp256k1PrivateKey(base::ByteSpan raw);

}  // namespace p2p::crypto
