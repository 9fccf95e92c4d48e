/*
 * Seals and opens messages with ChaCha20-Poly1305 through OpenSSL's EVP calls, taking the message
 * counter as the nonce. Both directions follow one path: check the sizes, let Start load key and
 * nonce into the context, feed the associated data, then the text, then handle the tag. The
 * counter moves on after a keyed operation has succeeded, so two ends stay in step when they
 * process the same messages in the same order. Before InitializeKey has run, the bytes are just
 * copied and the counter stays put.
 */
#include "p2p-stack/p2p/security/noise/cipher_state.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace p2p::noise {
namespace {

// The counter value 2^64-1 is reserved; a state that reached it may not be used again.
constexpr uint64_t kMaxNonce = std::numeric_limits<uint64_t>::max();

base::Result<void> Check(bool ok, const char* what) {
  if (ok) return {};
  return std::unexpected(base::Error(fmt::format("chacha20poly1305: {} failed", what)));
}

}  // namespace

void CipherState::CtxDeleter::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

CipherState::CipherState() = default;

CipherState::~CipherState() {
  // OPENSSL_cleanse, unlike a plain memset on memory about to die, is not optimised away.
  if (key_) OPENSSL_cleanse(key_->data(), key_->size());
}

// Moving a std::optional leaves the source engaged with the key still in it, so exchange empties
// it explicitly; the source then counts as keyless with its counter at 0.
CipherState::CipherState(CipherState&& other) noexcept
    : key_(std::exchange(other.key_, std::nullopt)),
      nonce_(std::exchange(other.nonce_, 0)),
      ctx_(std::move(other.ctx_)) {}

CipherState& CipherState::operator=(CipherState&& other) noexcept {
  // On self-assignment the cleanse below would wipe the very key that is to be kept.
  if (this != &other) {
    if (key_) OPENSSL_cleanse(key_->data(), key_->size());
    key_ = std::exchange(other.key_, std::nullopt);
    nonce_ = std::exchange(other.nonce_, 0);
    ctx_ = std::move(other.ctx_);
  }
  return *this;
}

void CipherState::InitializeKey(std::span<const uint8_t, kKeyLen> key) {
  key_.emplace();
  std::copy(key.begin(), key.end(), key_->begin());
  // A key and nonce pair must not repeat, so counting restarts only together with a new key. The
  // context needs no reset here, because Start loads the key again for each message.
  nonce_ = 0;
}

base::Result<void> CipherState::Start(bool encrypt) {
  // Refusing here means the counter cannot wrap to 0 and repeat nonces under the same key; the
  // last usable value is 2^64-2.
  if (nonce_ == kMaxNonce) return std::unexpected(base::Error("noise: nonce exhausted"));
  if (!ctx_) {
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (!ctx_) return std::unexpected(base::Error("chacha20poly1305: out of memory"));
  }
  // Four zero bytes, then the counter in little-endian order.
  std::array<uint8_t, 12> iv{};
  // For example, counter 258 (0x0102) gives iv[4] = 2 and iv[5] = 1, with the other bytes zero.
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<uint8_t>(nonce_ >> (8 * i));
  // Dereferencing key_ relies on the callers, which both return early when there is no key.
  return Check(EVP_CipherInit_ex(ctx_.get(), EVP_chacha20_poly1305(), nullptr, key_->data(),
                                 iv.data(), encrypt ? 1 : 0) == 1,
               "initialisation");
}

base::Result<size_t> CipherState::EncryptWithAd(base::ByteSpan ad, base::ByteSpan plaintext,
                                                std::span<uint8_t> out) {
  // With a key, 5 bytes of plaintext need 21 bytes of output.
  const size_t total = plaintext.size() + (key_ ? kTagLen : 0);
  if (out.size() < total) {
    return std::unexpected(base::Error(
        fmt::format("noise: output of {} bytes cannot hold {} bytes", out.size(), total)));
  }
  if (!key_) {
    if (!plaintext.empty()) std::memmove(out.data(), plaintext.data(), plaintext.size());
    return plaintext.size();
  }
  if (auto ok = Start(true); !ok) return std::unexpected(ok.error());
  int len = 0;
  // A null output pointer tells OpenSSL that the input is associated data: covered by the tag but
  // not written out. It has to go in before the text.
  if (!ad.empty()) {
    auto ok = Check(
        EVP_EncryptUpdate(ctx_.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1,
        "associated data");
    if (!ok) return std::unexpected(ok.error());
  }
  if (!plaintext.empty()) {
    auto ok = Check(EVP_EncryptUpdate(ctx_.get(), out.data(), &len, plaintext.data(),
                                      static_cast<int>(plaintext.size())) == 1,
                    "encryption");
    if (!ok) return std::unexpected(ok.error());
  }
  // The tag exists only after the final step, and it is placed directly behind the ciphertext.
  auto ok = Check(EVP_EncryptFinal_ex(ctx_.get(), out.data() + plaintext.size(), &len) == 1 &&
                      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kTagLen,
                                          out.data() + plaintext.size()) == 1,
                  "tag");
  if (!ok) return std::unexpected(ok.error());
  ++nonce_;
  return total;
}

base::Result<size_t> CipherState::DecryptWithAd(base::ByteSpan ad, base::ByteSpan ciphertext,
                                                std::span<uint8_t> out) {
  if (!key_) {
    if (out.size() < ciphertext.size()) {
      return std::unexpected(base::Error("noise: output too small"));
    }
    if (!ciphertext.empty()) std::memmove(out.data(), ciphertext.data(), ciphertext.size());
    return ciphertext.size();
  }
  // Without this check, the subtraction below would wrap to a huge length for input under 16
  // bytes.
  if (ciphertext.size() < kTagLen) {
    return std::unexpected(
        base::Error(fmt::format("noise: ciphertext of {} bytes is shorter than its {}-byte tag",
                                ciphertext.size(), kTagLen)));
  }
  const size_t plain_len = ciphertext.size() - kTagLen;
  if (out.size() < plain_len) {
    return std::unexpected(base::Error(
        fmt::format("noise: output of {} bytes cannot hold {} bytes", out.size(), plain_len)));
  }
  if (auto ok = Start(false); !ok) return std::unexpected(ok.error());
  int len = 0;
  if (!ad.empty()) {
    auto ok = Check(
        EVP_DecryptUpdate(ctx_.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1,
        "associated data");
    if (!ok) return std::unexpected(ok.error());
  }
  if (plain_len > 0) {
    auto ok = Check(EVP_DecryptUpdate(ctx_.get(), out.data(), &len, ciphertext.data(),
                                      static_cast<int>(plain_len)) == 1,
                    "decryption");
    if (!ok) return std::unexpected(ok.error());
  }
  // The expected tag must be set before the final step, which does the comparison. When opening in
  // place it is still intact, since decryption wrote only the plain_len bytes in front of it.
  if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kTagLen,
                          const_cast<uint8_t*>(ciphertext.data() + plain_len)) != 1 ||
      EVP_DecryptFinal_ex(ctx_.get(), out.data() + plain_len, &len) != 1) {
    // Nothing of a forged message may reach the caller.
    OPENSSL_cleanse(out.data(), plain_len);
    return std::unexpected(base::Error("chacha20poly1305: message authentication failed"));
  }
  ++nonce_;
  return plain_len;
}

}  // namespace p2p::noise
