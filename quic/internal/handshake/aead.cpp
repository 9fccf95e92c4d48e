/*
 * Encrypts and authenticates data by calling the cipher functions of libcrypto's provider
 * directly, after looking them up once per cipher. An EvpAead is keyed at construction and keeps
 * separate contexts for sealing and opening; each call then sets just a nonce and runs additional
 * data, text and tag through its context in that order. xorNonceAEAD sits on top and turns a
 * 64-bit number into the nonce. Misuse and library failures stop the process, while input that
 * does not authenticate gives false.
 */
#include "quic/internal/handshake/aead.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "quic/internal/protocol/panic.h"

namespace quic::handshake {

struct EvpAead::Impl {
  // Held for the life of the process: it keeps the provider, and so the functions, loaded.
  EVP_CIPHER* cipher = nullptr;
  void* provctx = nullptr;
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* einit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* dinit = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* get_ctx_params = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* set_ctx_params = nullptr;

  // A provider's table need not contain all entries, and a missing one stays null. Checking once
  // here lets Seal and Open call through the pointers without further tests.
  [[nodiscard]] bool Complete() const {
    return provctx != nullptr && newctx != nullptr && freectx != nullptr && einit != nullptr &&
           dinit != nullptr && update != nullptr && final != nullptr && get_ctx_params != nullptr &&
           set_ctx_params != nullptr;
  }

  // The implementation EVP would use for `name` (the one the default library context fetches),
  // taken from its provider's cipher table. Its absence is a broken libcrypto and stops the
  // process.
  static Impl Find(const char* name) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (cipher == nullptr) protocol::Panic(fmt::format("libcrypto offers no {}", name));
    const OSSL_PROVIDER* prov = EVP_CIPHER_get0_provider(cipher);
    int no_cache = 0;
    const OSSL_ALGORITHM* algs = OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &no_cache);
    Impl impl;
    impl.cipher = cipher;
    // The table ends at an entry whose names are null. If no entry matches, provctx stays null and
    // Complete fails below.
    for (const OSSL_ALGORITHM* a = algs; a != nullptr && a->algorithm_names != nullptr; ++a) {
      const std::string_view names = a->algorithm_names;
      // The entry lists its aliases separated by colons, and one of them is enough to identify it.
      // Without a colon, find gives npos and the whole text is taken. The copy is needed because
      // EVP_CIPHER_is_a wants a terminated string.
      const std::string first(names.substr(0, names.find(':')));
      if (!EVP_CIPHER_is_a(cipher, first.c_str())) continue;
      impl.provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
      // The dispatch list ends at function id 0. Ids that are not used here are skipped by the
      // default case.
      for (const OSSL_DISPATCH* d = a->implementation; d->function_id != 0; ++d) {
        switch (d->function_id) {
          case OSSL_FUNC_CIPHER_NEWCTX:
            impl.newctx = OSSL_FUNC_cipher_newctx(d);
            break;
          case OSSL_FUNC_CIPHER_FREECTX:
            impl.freectx = OSSL_FUNC_cipher_freectx(d);
            break;
          case OSSL_FUNC_CIPHER_ENCRYPT_INIT:
            impl.einit = OSSL_FUNC_cipher_encrypt_init(d);
            break;
          case OSSL_FUNC_CIPHER_DECRYPT_INIT:
            impl.dinit = OSSL_FUNC_cipher_decrypt_init(d);
            break;
          case OSSL_FUNC_CIPHER_UPDATE:
            impl.update = OSSL_FUNC_cipher_update(d);
            break;
          case OSSL_FUNC_CIPHER_FINAL:
            impl.final = OSSL_FUNC_cipher_final(d);
            break;
          case OSSL_FUNC_CIPHER_GET_CTX_PARAMS:
            impl.get_ctx_params = OSSL_FUNC_cipher_get_ctx_params(d);
            break;
          case OSSL_FUNC_CIPHER_SET_CTX_PARAMS:
            impl.set_ctx_params = OSSL_FUNC_cipher_set_ctx_params(d);
            break;
          default:
            break;
        }
      }
      break;
    }
    // Ends the use of the table itself. The copied function pointers stay usable because the
    // fetched cipher is kept.
    OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
    if (!impl.Complete()) protocol::Panic(fmt::format("libcrypto's {} cannot be used", name));
    return impl;
  }

  // Found on first use, then shared by every key of the cipher.
  static const Impl& AES128GCM() {
    // A local static is initialised once even when several threads arrive together, and its
    // address stays valid, which EvpAead relies on when it stores a pointer to it.
    static const Impl impl = Find("AES-128-GCM");
    return impl;
  }
  static const Impl& AES256GCM() {
    static const Impl impl = Find("AES-256-GCM");
    return impl;
  }
  static const Impl& ChaCha20Poly1305() {
    static const Impl impl = Find("ChaCha20-Poly1305");
    return impl;
  }
};

namespace {

// The length is checked here because the pointers go straight to the provider, without EvpAead's
// fixed size being known there.
void CheckNonce(base::ByteSpan nonce) {
  if (nonce.size() != EvpAead::kNonceSize)
    protocol::Panic("tls: internal error: wrong nonce length");
}

// The tag as the one parameter of a get or set call.
std::array<OSSL_PARAM, 2> TagParam(uint8_t* tag) {
  return {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, EvpAead::kTagSize),
          OSSL_PARAM_construct_end()};
}

}  // namespace

// The deleter carries the Impl because a context has to be freed by the provider that made it.
void EvpAead::CtxFree::operator()(void* ctx) const { impl->freectx(ctx); }

EvpAead::EvpAead(const Impl& impl, base::ByteSpan key)
    : impl_(&impl),
      seal_ctx_(impl.newctx(impl.provctx), CtxFree{&impl}),
      open_ctx_(impl.newctx(impl.provctx), CtxFree{&impl}) {
  // Sets the key without a nonce, so the key setup is done once and later calls pass a nonce
  // alone. The || chain stops at a null context before it could reach an init function.
  if (!seal_ctx_ || !open_ctx_ ||
      impl.einit(seal_ctx_.get(), key.data(), key.size(), nullptr, 0, nullptr) != 1 ||
      impl.dinit(open_ctx_.get(), key.data(), key.size(), nullptr, 0, nullptr) != 1) {
    protocol::Panic("failed to set up the AEAD key");
  }
}

// The key length picks the cipher: 16 bytes give AES-128 and 32 give AES-256. Any other length, 24
// included, stops the process.
EvpAead EvpAead::AESGCM(base::ByteSpan key) {
  switch (key.size()) {
    case 16:
      return EvpAead(Impl::AES128GCM(), key);
    case 32:
      return EvpAead(Impl::AES256GCM(), key);
    default:
      protocol::Panic(fmt::format("crypto/aes: invalid key size {}", key.size()));
  }
}

EvpAead EvpAead::ChaCha20Poly1305(base::ByteSpan key) {
  if (key.size() != 32) protocol::Panic("chacha20poly1305: bad key length");
  return EvpAead(Impl::ChaCha20Poly1305(), key);
}

// Writes the parts back to back as one ciphertext, followed by the tag. Parts of 5 and 20 bytes
// put the tag at offset 25, so dst needs 25 + kTagSize bytes. The call changes seal_ctx_, so two
// Seal calls on one object must not overlap.
void EvpAead::Seal(std::span<uint8_t> dst, base::ByteSpan nonce,
                   std::span<const base::ByteSpan> parts, base::ByteSpan additional_data) {
  CheckNonce(nonce);
  const size_t text_len = PlaintextSize(parts);
  if (dst.size() < text_len + kTagSize) protocol::Panic("AEAD: destination too short");
  void* ctx = seal_ctx_.get();
  size_t n = 0;
  // A null key keeps the one set at construction and replaces just the nonce. A nonce must not be
  // used twice with the same key, and nothing here checks that.
  bool ok = impl_->einit(ctx, nullptr, 0, nonce.data(), nonce.size(), nullptr) == 1;
  if (ok && !additional_data.empty()) {
    // A null output marks the input as additional data, which is authenticated but not written. It
    // has to come before the text.
    ok = impl_->update(ctx, nullptr, &n, additional_data.size(), additional_data.data(),
                       additional_data.size()) == 1;
  }
  // Both ciphers are streams: a part may end anywhere, and each update writes exactly its input.
  size_t at = 0;
  for (const base::ByteSpan part : parts) {
    if (!ok || part.empty()) continue;
    ok = impl_->update(ctx, dst.data() + at, &n, dst.size() - at, part.data(), part.size()) == 1 &&
         n == part.size();
    // Advances even if this update failed; the loop then skips the remaining parts and the failure
    // is handled after it.
    at += part.size();
  }
  uint8_t* tag = dst.data() + text_len;
  auto param = TagParam(tag);
  // The tag exists only after final has run, so the order of these two calls matters.
  ok = ok && impl_->final(ctx, tag, &n, kTagSize) == 1 &&
       impl_->get_ctx_params(ctx, param.data()) == 1;
  if (!ok) protocol::Panic("AEAD seal failed");
}

// Decrypts into dst before the tag is checked, so the bytes in dst count as plaintext only when
// the result is true. A dst that is too small is the caller's mistake and stops the process.
bool EvpAead::Open(std::span<uint8_t> dst, base::ByteSpan nonce, base::ByteSpan ciphertext,
                   base::ByteSpan additional_data) {
  CheckNonce(nonce);
  // Input too short to hold a tag is treated like a failed check; this also keeps the subtraction
  // below from wrapping around.
  if (ciphertext.size() < kTagSize) return false;
  const size_t text_len = ciphertext.size() - kTagSize;
  if (dst.size() < text_len) protocol::Panic("AEAD: destination too short");
  void* ctx = open_ctx_.get();
  // The provider takes the expected tag through a mutable pointer; hand it a copy, since an
  // in-place open may overwrite the ciphertext's end.
  std::array<uint8_t, kTagSize> tag;
  std::copy(ciphertext.end() - kTagSize, ciphertext.end(), tag.begin());
  auto param = TagParam(tag.data());
  size_t n = 0;
  // The expected tag is set after the nonce and before final, which compares against it.
  bool ok = impl_->dinit(ctx, nullptr, 0, nonce.data(), nonce.size(), nullptr) == 1 &&
            impl_->set_ctx_params(ctx, param.data()) == 1;
  if (ok && !additional_data.empty()) {
    ok = impl_->update(ctx, nullptr, &n, additional_data.size(), additional_data.data(),
                       additional_data.size()) == 1;
  }
  // A message may consist of a tag alone. It then has no text to decrypt, but final still
  // authenticates the additional data.
  if (ok && text_len > 0) {
    ok = impl_->update(ctx, dst.data(), &n, dst.size(), ciphertext.data(), text_len) == 1;
  }
  return ok && impl_->final(ctx, dst.data() + text_len, &n, dst.size() - text_len) == 1;
}

std::array<uint8_t, EvpAead::kNonceSize> xorNonceAEAD::Nonce(uint64_t nonce) const {
  std::array<uint8_t, EvpAead::kNonceSize> out = nonceMask_;
  // Mixes the number into the last eight bytes in big-endian order and leaves the first four as
  // they are. For 0x0102, i = 6 changes out[10] by 0x01 and i = 7 changes out[11] by 0x02.
  // Different numbers thus give different nonces under one mask.
  for (int i = 0; i < 8; ++i) out[4 + i] ^= static_cast<uint8_t>(nonce >> (56 - 8 * i));
  return out;
}

void xorNonceAEAD::Seal(std::span<uint8_t> dst, uint64_t nonce,
                        std::span<const base::ByteSpan> parts, base::ByteSpan additional_data) {
  const auto n = Nonce(nonce);
  aead_.Seal(dst, n, parts, additional_data);
}

bool xorNonceAEAD::Open(std::span<uint8_t> dst, uint64_t nonce, base::ByteSpan ciphertext,
                        base::ByteSpan additional_data) {
  const auto n = Nonce(nonce);
  return aead_.Open(dst, n, ciphertext, additional_data);
}

namespace {

// Turns a span of run-time length into one of fixed length. The check has to come first, because
// first<N>() on a shorter span is undefined.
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
