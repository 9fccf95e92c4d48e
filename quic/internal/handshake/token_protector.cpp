/*
 * Seals a plaintext behind a random salt and opens it again. Both directions call Derive with the
 * salt at the front of the token, so the token and the protector key are enough to rebuild the AES
 * key and nonce.
 */
#include "quic/internal/handshake/token_protector.h"

#include <fmt/format.h>

#include <string_view>

#include "base/random.h"
#include "quic/internal/handshake/aead.h"
#include "quic/internal/handshake/hkdf.h"

namespace quic::handshake {
namespace {

constexpr size_t kSaltLen = 32;
constexpr size_t kKeyLen = 32;
// Part of the token format: changing it invalidates every token out there.
constexpr std::string_view kTokenInfo = "zerla-agent-token-v1";
static_assert(kTokenInfo.size() == 20);

// One HKDF output cut in two: the first 32 bytes are the key, the rest the nonce. Both accessors
// return views into `bytes`, so the struct must outlive them.
struct DerivedKey {
  std::array<uint8_t, kKeyLen + EvpAead::kNonceSize> bytes;
  [[nodiscard]] base::ByteSpan Key() const { return base::ByteSpan(bytes).first(kKeyLen); }
  [[nodiscard]] base::ByteSpan Nonce() const { return base::ByteSpan(bytes).subspan(kKeyLen); }
};

DerivedKey Derive(const TokenProtectorKey& key, base::ByteSpan salt) {
  DerivedKey out;
  const auto* info = reinterpret_cast<const uint8_t*>(kTokenInfo.data());
  Hkdf(Hash::kSHA256, key, salt, base::ByteSpan(info, kTokenInfo.size()), out.bytes);
  return out;
}

}  // namespace

base::Bytes TokenProtector::NewToken(base::ByteSpan plaintext) const {
  base::Bytes token(kSaltLen + plaintext.size() + EvpAead::kTagSize);
  const std::span<uint8_t> salt = std::span(token).first(kSaltLen);
  // `salt` is a view into the token, so it must be filled before Derive reads it.
  base::SecureRandom(salt);
  const DerivedKey derived = Derive(key_, salt);
  EvpAead::AESGCM(derived.Key())
      .Seal(std::span(token).subspan(kSaltLen), derived.Nonce(), plaintext, {});
  return token;
}

base::Result<base::Bytes> TokenProtector::DecodeToken(base::ByteSpan token) const {
  if (token.size() < kSaltLen) {
    return std::unexpected(base::Error(fmt::format("token too short: {}", token.size())));
  }
  const DerivedKey derived = Derive(key_, token.first(kSaltLen));
  const base::ByteSpan sealed = token.subspan(kSaltLen);
  // A 32-byte token leaves nothing after the salt; without the size check, 0 minus the tag size
  // would wrap around to a huge length.
  base::Bytes plaintext(sealed.size() >= EvpAead::kTagSize ? sealed.size() - EvpAead::kTagSize : 0);
  if (!EvpAead::AESGCM(derived.Key()).Open(plaintext, derived.Nonce(), sealed, {})) {
    return std::unexpected(base::Error("message authentication failed"));
  }
  return plaintext;
}

}  // namespace quic::handshake
