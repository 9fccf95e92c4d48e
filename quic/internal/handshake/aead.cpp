#include "quic/internal/handshake/aead.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "quic/internal/protocol/panic.h"

namespace quic::handshake {
namespace {

int Len(size_t n) {
  // Packets and tokens are far below 2 GiB; libcrypto takes int lengths.
  if (n > static_cast<size_t>(INT32_MAX)) protocol::Panic("AEAD input too long");
  return static_cast<int>(n);
}

void CheckNonce(base::ByteSpan nonce) {
  if (nonce.size() != EvpAead::kNonceSize)
    protocol::Panic("tls: internal error: wrong nonce length");
}

}  // namespace

void EvpAead::CtxFree::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }

EvpAead::EvpAead(const EVP_CIPHER* cipher, base::ByteSpan key)
    : seal_ctx_(EVP_CIPHER_CTX_new()), open_ctx_(EVP_CIPHER_CTX_new()) {
  if (!seal_ctx_ || !open_ctx_ ||
      EVP_EncryptInit_ex(seal_ctx_.get(), cipher, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(open_ctx_.get(), cipher, nullptr, key.data(), nullptr) != 1) {
    protocol::Panic("failed to set up the AEAD key");
  }
}

EvpAead EvpAead::AESGCM(base::ByteSpan key) {
  switch (key.size()) {
    case 16:
      return EvpAead(EVP_aes_128_gcm(), key);
    case 32:
      return EvpAead(EVP_aes_256_gcm(), key);
    default:
      protocol::Panic(fmt::format("crypto/aes: invalid key size {}", key.size()));
  }
}

EvpAead EvpAead::ChaCha20Poly1305(base::ByteSpan key) {
  if (key.size() != 32) protocol::Panic("chacha20poly1305: bad key length");
  return EvpAead(EVP_chacha20_poly1305(), key);
}

void EvpAead::Seal(std::span<uint8_t> dst, base::ByteSpan nonce, base::ByteSpan plaintext,
                   base::ByteSpan additional_data) {
  CheckNonce(nonce);
  if (dst.size() < plaintext.size() + kTagSize) protocol::Panic("AEAD: destination too short");
  EVP_CIPHER_CTX* ctx = seal_ctx_.get();
  int n = 0;
  bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1;
  if (ok && !additional_data.empty()) {
    ok = EVP_EncryptUpdate(ctx, nullptr, &n, additional_data.data(), Len(additional_data.size())) ==
         1;
  }
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx, dst.data(), &n, plaintext.data(), Len(plaintext.size())) == 1;
  }
  ok =
      ok && EVP_EncryptFinal_ex(ctx, dst.data() + plaintext.size(), &n) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, dst.data() + plaintext.size()) == 1;
  if (!ok) protocol::Panic("AEAD seal failed");
}

bool EvpAead::Open(std::span<uint8_t> dst, base::ByteSpan nonce, base::ByteSpan ciphertext,
                   base::ByteSpan additional_data) {
  CheckNonce(nonce);
  if (ciphertext.size() < kTagSize) return false;
  const size_t text_len = ciphertext.size() - kTagSize;
  if (dst.size() < text_len) protocol::Panic("AEAD: destination too short");
  EVP_CIPHER_CTX* ctx = open_ctx_.get();
  // libcrypto takes the expected tag through a mutable pointer; hand it a copy.
  std::array<uint8_t, kTagSize> tag;
  std::copy(ciphertext.end() - kTagSize, ciphertext.end(), tag.begin());
  int n = 0;
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) == 1;
  if (ok && !additional_data.empty()) {
    ok = EVP_DecryptUpdate(ctx, nullptr, &n, additional_data.data(), Len(additional_data.size())) ==
         1;
  }
  if (ok && text_len > 0) {
    ok = EVP_DecryptUpdate(ctx, dst.data(), &n, ciphertext.data(), Len(text_len)) == 1;
  }
  return ok && EVP_DecryptFinal_ex(ctx, dst.data() + text_len, &n) == 1;
}

std::array<uint8_t, EvpAead::kNonceSize> xorNonceAEAD::Nonce(uint64_t nonce) const {
  std::array<uint8_t, EvpAead::kNonceSize> out = nonceMask_;
  for (int i = 0; i < 8; ++i) out[4 + i] ^= static_cast<uint8_t>(nonce >> (56 - 8 * i));
  return out;
}

void xorNonceAEAD::Seal(std::span<uint8_t> dst, uint64_t nonce, base::ByteSpan plaintext,
                        base::ByteSpan additional_data) {
  const auto n = Nonce(nonce);
  aead_.Seal(dst, n, plaintext, additional_data);
}

bool xorNonceAEAD::Open(std::span<uint8_t> dst, uint64_t nonce, base::ByteSpan ciphertext,
                        base::ByteSpan additional_data) {
  const auto n = Nonce(nonce);
  return aead_.Open(dst, n, ciphertext, additional_data);
}

namespace {

std::span<const uint8_t, EvpAead::kNonceSize> CheckedIV(base::ByteSpan iv) {
  if (iv.size() != EvpAead::kNonceSize) protocol::Panic("tls: internal error: wrong nonce length");
  return iv.first<EvpAead::kNonceSize>();
}

}  // namespace

std::unique_ptr<xorNonceAEAD> NewAESGCMAEAD(base::ByteSpan key, base::ByteSpan iv) {
  return std::make_unique<xorNonceAEAD>(CheckedIV(iv), EvpAead::AESGCM(key));
}

std::unique_ptr<xorNonceAEAD> NewChaCha20Poly1305AEAD(base::ByteSpan key, base::ByteSpan iv) {
  return std::make_unique<xorNonceAEAD>(CheckedIV(iv), EvpAead::ChaCha20Poly1305(key));
}

}  // namespace quic::handshake
