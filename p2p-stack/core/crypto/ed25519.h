#pragma once

#include <array>

#include "p2p-stack/core/crypto/key.h"

namespace p2p::crypto {

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;  // seed, then public key
inline constexpr size_t kEd25519SignatureSize = 64;

class Ed25519PublicKey final : public PubKey {
 public:
  explicit Ed25519PublicKey(base::ByteSpan k) : k_(k.begin(), k.end()) {}
  bool Equals(const Key& other) const override;
  base::Result<base::Bytes> Raw() const override { return k_; }
  KeyType Type() const override { return KeyType::Ed25519; }
  // Pure Ed25519 over the message itself.
  base::Result<bool> Verify(base::ByteSpan data, base::ByteSpan sig) const override;

 private:
  base::Bytes k_;
};

class Ed25519PrivateKey final : public PrivKey {
 public:
  explicit Ed25519PrivateKey(base::ByteSpan k);
  bool Equals(const Key& other) const override;
  // The last 32 bytes of the private key.
  PubKeyPtr GetPublic() const override { return public_; }
  base::Result<base::Bytes> Raw() const override;
  base::Result<base::Bytes> Sign(base::ByteSpan data) const override;
  KeyType Type() const override { return KeyType::Ed25519; }

 private:
  std::array<uint8_t, kEd25519PrivateKeySize> k_;
  PubKeyPtr public_;
};

// Exactly 32 bytes.
[[nodiscard]] base::Result<PubKeyPtr> UnmarshalEd25519PublicKey(base::ByteSpan raw);
// For a key that stands for a peer (its identity): refuses a point of small order, one outside
// the prime-order group and a non-canonical encoding. No signature verifies under such a key,
// but a peer ID made from it would name a peer nobody holds the key of.
[[nodiscard]] base::Result<void> CheckEd25519IdentityKey(base::ByteSpan raw);
// 64 bytes, or the older 96-byte form that repeats the public key at the end.
[[nodiscard]] base::Result<PrivKeyPtr> UnmarshalEd25519PrivateKey(base::ByteSpan raw);

struct KeyPair {
  PrivKeyPtr priv;
  PubKeyPtr pub;
};
// A new Ed25519 key pair from 32 bytes of `random`; the source's error is returned as is.
[[nodiscard]] base::Result<KeyPair> GenerateEd25519Key(const RandomSource& random);

}  // namespace p2p::crypto
