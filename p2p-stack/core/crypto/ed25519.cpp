/*
 * Implements Ed25519 keys with two libraries: OpenSSL derives public keys and signs, libsodium
 * verifies and checks points. A private key is held as 64 bytes, the seed followed by the public
 * key; signing reads the first half and GetPublic is built from the second. Lengths are checked in
 * the unmarshal functions, and the private-key constructor relies on that.
 */
#include "p2p-stack/core/crypto/ed25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

#include "p2p-stack/core/crypto/handle_panic.h"
#include "p2p-stack/core/crypto/openssl_util.h"

namespace p2p::crypto {
namespace {

constexpr size_t kSeedSize = 32;

// The library's private key, made from its seed alone.
OsslPtr<EVP_PKEY> NativeKey(base::ByteSpan seed) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (key == nullptr) ThrowOpenSsl("ed25519 key");
  return OsslPtr<EVP_PKEY>(key);
}

// Its set-up is idempotent and thread-safe.
bool SodiumReady() {
  // sodium_init returns 0 the first time, 1 when already set up and -1 on failure, so both of the
  // first two count as ready. The answer is kept for the life of the process, and a failure is not
  // retried.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

bool Ed25519PublicKey::Equals(const Key& other) const {
  const auto* same = dynamic_cast<const Ed25519PublicKey*>(&other);
  if (same == nullptr) return BasicEquals(*this, other);
  // Public bytes are no secret, so an ordinary comparison will do, unlike for private keys below.
  return k_ == same->k_;
}

base::Result<bool> Ed25519PublicKey::Verify(base::ByteSpan data, base::ByteSpan sig) const {
  // The libsodium call takes no length for the signature or the key and reads 64 and 32 bytes, so
  // both sizes must be checked first. A wrong size is a signature that does not verify, not an
  // error.
  if (sig.size() != kEd25519SignatureSize || k_.size() != kEd25519PublicKeySize) return false;
  // libsodium also refuses small-order public keys and R values and non-canonical encodings,
  // which a plain check lets through: with the neutral key one signature passes for every
  // message.
  if (!SodiumReady()) {
    return std::unexpected(base::Error("ed25519 verification: libsodium unusable"));
  }
  return crypto_sign_verify_detached(sig.data(), data.data(), data.size(), k_.data()) == 0;
}

// The caller must pass at least 64 bytes: copy_n reads that many without looking at the size of k.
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
    OsslPtr<EVP_PKEY> key = NativeKey(base::ByteSpan(k_).first(kSeedSize));
    OsslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    base::Bytes sig(kEd25519SignatureSize);
    size_t size = sig.size();
    // The digest argument stays null because Ed25519 does its own hashing. On entry size is the
    // room in sig, and on return the number of bytes written.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &size, data.data(), data.size()) != 1 ||
        size != kEd25519SignatureSize) {
      ThrowOpenSsl("ed25519 signing");
    }
    return sig;
  });
}

base::Result<PubKeyPtr> UnmarshalEd25519PublicKey(base::ByteSpan raw) {
  if (raw.size() != kEd25519PublicKeySize) {
    return std::unexpected(base::Error("expect ed25519 public key data size to be 32"));
  }
  // Any 32 bytes are accepted, whether or not they are a usable point. CheckEd25519IdentityKey
  // makes that check where a key stands for a peer.
  return std::make_shared<Ed25519PublicKey>(raw);
}

base::Result<void> CheckEd25519IdentityKey(base::ByteSpan raw) {
  if (!SodiumReady()) return std::unexpected(base::Error("ed25519 key check: libsodium unusable"));
  // The size test must come first, since the point check reads 32 bytes whatever the span holds.
  if (raw.size() != kEd25519PublicKeySize || crypto_core_ed25519_is_valid_point(raw.data()) != 1) {
    return std::unexpected(base::Error(
        "ed25519 public key refused: of small order, not on the curve or not canonical"));
  }
  return {};
}

base::Result<PrivKeyPtr> UnmarshalEd25519PrivateKey(base::ByteSpan raw) {
  constexpr size_t kRedundantSize = kEd25519PrivateKeySize + kEd25519PublicKeySize;
  if (raw.size() == kRedundantSize) {
    // In the 96-byte form bytes 0 to 31 are the seed, 32 to 63 the public key and 64 to 95 its
    // copy. Once the two match, the copy is cut off and the rest is handled as the 64-byte form.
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
  std::array<uint8_t, kEd25519PrivateKeySize> k{};
  if (auto ok = random(std::span(k).first(kSeedSize)); !ok) {
    return std::unexpected(std::move(ok).error());
  }
  return Guarded("ed25519 key generation", [&]() -> base::Result<KeyPair> {
    OsslPtr<EVP_PKEY> key = NativeKey(std::span(k).first(kSeedSize));
    size_t size = kEd25519PublicKeySize;
    // Writes the public key straight after the seed, into bytes 32 to 63, which completes the
    // 64-byte layout.
    if (EVP_PKEY_get_raw_public_key(key.get(), k.data() + kSeedSize, &size) != 1 ||
        size != kEd25519PublicKeySize) {
      ThrowOpenSsl("ed25519 public key");
    }
    auto priv = std::make_shared<Ed25519PrivateKey>(k);
    // Must follow the construction above, which has copied k. OPENSSL_cleanse is used because a
    // plain memset of a dying array may be optimised away.
    OPENSSL_cleanse(k.data(), k.size());
    return KeyPair{.priv = priv, .pub = priv->GetPublic()};
  });
}

}  // namespace p2p::crypto
