#include "p2p-stack/core/crypto/ed25519.h"

#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

#include "p2p-stack/core/crypto/handle_panic.h"

namespace p2p::crypto {
namespace {

// libsodium picks its implementation once; doing it before main keeps signing lock-free.
[[maybe_unused]] const int kSodiumReady = sodium_init();

}  // namespace

bool Ed25519PublicKey::Equals(const Key& other) const {
  const auto* same = dynamic_cast<const Ed25519PublicKey*>(&other);
  if (same == nullptr) return BasicEquals(*this, other);
  return k_ == same->k_;
}

base::Result<bool> Ed25519PublicKey::Verify(base::ByteSpan data, base::ByteSpan sig) const {
  return Guarded("ed15519 signature verification", [&]() -> base::Result<bool> {
    if (sig.size() != kEd25519SignatureSize) return false;
    return crypto_sign_verify_detached(sig.data(), data.data(), data.size(), k_.data()) == 0;
  });
}

Ed25519PrivateKey::Ed25519PrivateKey(base::ByteSpan k) {
  std::copy_n(k.begin(), kEd25519PrivateKeySize, k_.begin());
  public_ = std::make_shared<Ed25519PublicKey>(base::ByteSpan(k_).subspan(32));
}

bool Ed25519PrivateKey::Equals(const Key& other) const {
  const auto* same = dynamic_cast<const Ed25519PrivateKey*>(&other);
  if (same == nullptr) return BasicEquals(*this, other);
  return ConstantTimeEqual(k_, same->k_);
}

base::Result<base::Bytes> Ed25519PrivateKey::Raw() const {
  return base::Bytes(k_.begin(), k_.end());
}

base::Result<base::Bytes> Ed25519PrivateKey::Sign(base::ByteSpan data) const {
  return Guarded("ed15519 signing", [&]() -> base::Result<base::Bytes> {
    base::Bytes sig(kEd25519SignatureSize);
    if (crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), k_.data()) != 0) {
      throw UnexpectedFailure("ed25519 signing failed");
    }
    return sig;
  });
}

base::Result<PubKeyPtr> UnmarshalEd25519PublicKey(base::ByteSpan raw) {
  if (raw.size() != kEd25519PublicKeySize) {
    return std::unexpected(base::Error("expect ed25519 public key data size to be 32"));
  }
  return std::make_shared<Ed25519PublicKey>(raw);
}

base::Result<PrivKeyPtr> UnmarshalEd25519PrivateKey(base::ByteSpan raw) {
  constexpr size_t kRedundantSize = kEd25519PrivateKeySize + kEd25519PublicKeySize;
  if (raw.size() == kRedundantSize) {
    if (!ConstantTimeEqual(raw.subspan(64, 32), raw.subspan(32, 32))) {
      return std::unexpected(base::Error("expected redundant ed25519 public key to be redundant"));
    }
    raw = raw.first(kEd25519PrivateKeySize);
  } else if (raw.size() != kEd25519PrivateKeySize) {
    return std::unexpected(
        base::Error(fmt::format("expected ed25519 data size to be {} or {}, got {}",
                                kEd25519PrivateKeySize, kRedundantSize, raw.size())));
  }
  return std::make_shared<Ed25519PrivateKey>(raw);
}

base::Result<KeyPair> GenerateEd25519Key(const RandomSource& random) {
  uint8_t seed[crypto_sign_SEEDBYTES];
  if (auto ok = random(seed); !ok) return std::unexpected(std::move(ok).error());
  uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  uint8_t sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed);
  sodium_memzero(seed, sizeof seed);
  auto priv = std::make_shared<Ed25519PrivateKey>(base::ByteSpan(sk, sizeof sk));
  sodium_memzero(sk, sizeof sk);
  return KeyPair{.priv = priv, .pub = priv->GetPublic()};
}

}  // namespace p2p::crypto
