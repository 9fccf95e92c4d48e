/*
 * Makes X25519 key pairs and computes shared secrets through libcrypto's raw-key interface. Random
 * generation only fills a buffer and hands it to the function that derives a pair from given
 * bytes, so public keys come from one place. The libcrypto key objects live for a single call;
 * callers keep plain byte arrays.
 */
#include "p2p-stack/p2p/security/noise/x25519.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>

namespace p2p::noise {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyDeleter>;

// Takes the oldest queued libcrypto error and empties the rest, so a later failure does not report
// a leftover. With an empty queue, as after a mere length mismatch, the text stays "unknown
// error".
base::Error LibraryError(const char* what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return base::Error(fmt::format("x25519: {}: {}", what, text));
}

}  // namespace

// OPENSSL_cleanse is used because a plain memset before destruction may be optimised away. Copies
// wipe themselves separately; the declared copy operations also mean that moving a pair copies it.
DHKey::~DHKey() { OPENSSL_cleanse(Private.data(), Private.size()); }

base::Result<DHKey> GenerateKeypair(const crypto::RandomSource& random) {
  std::array<uint8_t, kDHLen> private_key{};
  if (auto ok = random(private_key); !ok) return std::unexpected(ok.error());
  auto pair = KeypairFromPrivate(private_key);
  // The pair holds its own copy by now, and its destructor does not reach this local buffer.
  // Wiping before the return covers a failed derivation too.
  OPENSSL_cleanse(private_key.data(), private_key.size());
  return pair;
}

base::Result<DHKey> KeypairFromPrivate(base::ByteSpan private_key) {
  if (private_key.size() != kDHLen) {
    return std::unexpected(base::Error(
        fmt::format("x25519: private key of {} bytes, want {}", private_key.size(), kDHLen)));
  }
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                           private_key.size()));
  if (!key) return std::unexpected(LibraryError("private key"));
  DHKey pair;
  size_t len = pair.Public.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.Public.data(), &len) != 1 || len != kDHLen) {
    return std::unexpected(LibraryError("public key"));
  }
  // The bytes are kept as given, not clamped, so the stored private key equals the input.
  std::copy(private_key.begin(), private_key.end(), pair.Private.begin());
  return pair;
}

base::Result<std::array<uint8_t, kDHLen>> DH(const DHKey& local, const DHPublicKey& remote) {
  PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, local.Private.data(),
                                           local.Private.size()));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote.data(), remote.size()));
  if (!own || !peer) return std::unexpected(LibraryError("key"));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  std::array<uint8_t, kDHLen> secret{};
  size_t len = secret.size();
  // libcrypto fails the derivation when the result is all zeros, i.e. for a low-order peer key.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != kDHLen) {
    return std::unexpected(LibraryError("shared secret"));
  }
  return secret;
}

}  // namespace p2p::noise
