/*
 * Derives key material with libcrypto's HKDF, either as extract, as expand or as both in one run.
 * The public functions choose the mode, and the two that return bytes size the output; all pass
 * through RunHkdf, which builds a new context and parameter list per call. A refusal becomes a
 * panic, so callers have no error to check. The algorithm handle is the only state shared between
 * calls.
 */
#include "quic/internal/handshake/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <memory>

#include "quic/internal/protocol/panic.h"

namespace quic::handshake {
namespace {

const char* DigestName(Hash hash) { return hash == Hash::kSHA384 ? "SHA384" : "SHA256"; }

// The fetched HKDF algorithm, shared by all threads for the life of the process.
EVP_KDF* HkdfAlgorithm() {
  // Initialised once even if several threads arrive together, and never freed.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) protocol::Panic("HKDF unavailable in libcrypto");
  return kdf;
}

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// One HKDF run in `mode`; false when libcrypto refuses it.
bool RunHkdf(int mode, Hash hash, base::ByteSpan key, base::ByteSpan salt, base::ByteSpan info,
             std::span<uint8_t> out) {
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(HkdfAlgorithm()));
  if (!ctx) return false;
  // OSSL_PARAM wants mutable pointers; libcrypto only reads these buffers.
  auto octets = [](const char* name, base::ByteSpan b) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<uint8_t*>(b.data()), b.size());
  };
  // Mode, digest, key, salt, info and the end marker fill all six slots, so another parameter
  // needs a larger array.
  std::array<OSSL_PARAM, 6> params{};
  size_t n = 0;
  // The list stores pointers, not copies: mode and the caller's buffers must stay alive until
  // EVP_KDF_derive returns.
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                                 const_cast<char*>(DigestName(hash)), 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, key);
  // Leaving the salt out is equivalent to a salt of HashLen zero bytes under RFC 5869.
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) == 1;
}

}  // namespace

int HashSize(Hash hash) { return hash == Hash::kSHA384 ? 48 : 32; }

base::Bytes HkdfExtract(Hash hash, base::ByteSpan secret, base::ByteSpan salt) {
  // Extract-only mode yields exactly one digest, so the buffer must have that size: 32 or 48
  // bytes.
  base::Bytes prk(HashSize(hash));
  if (!RunHkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, hash, secret, salt, {}, prk)) {
    protocol::Panic("quic: HKDF-Extract invocation failed unexpectedly");
  }
  return prk;
}

void Hkdf(Hash hash, base::ByteSpan secret, base::ByteSpan salt, base::ByteSpan info,
          std::span<uint8_t> out) {
  if (!RunHkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, hash, secret, salt, info, out)) {
    protocol::Panic("quic: HKDF invocation failed unexpectedly");
  }
}

// The casts below truncate silently, so length must fit in 16 bits, and the prefixed label and the
// context in 255 bytes each.
base::Bytes HkdfExpandLabel(Hash hash, base::ByteSpan secret, base::ByteSpan context,
                            std::string_view label, int length) {
  constexpr std::string_view kPrefix = "tls13 ";
  base::Bytes info;
  info.reserve(2 + 1 + kPrefix.size() + label.size() + 1 + context.size());
  // For label "client in", length 32 and no context, info is 00 20, then 0f (6 + 9 characters),
  // "tls13 client in" and a final 00: 19 bytes.
  base::AppendUint16(info, static_cast<uint16_t>(length));
  base::AppendUint8(info, static_cast<uint8_t>(kPrefix.size() + label.size()));
  info.insert(info.end(), kPrefix.begin(), kPrefix.end());
  info.insert(info.end(), label.begin(), label.end());
  base::AppendUint8(info, static_cast<uint8_t>(context.size()));
  base::AppendBytes(info, context);

  base::Bytes out(length);
  if (!RunHkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, hash, secret, {}, info, out)) {
    protocol::Panic("quic: HKDF-Expand-Label invocation failed unexpectedly");
  }
  return out;
}

}  // namespace quic::handshake
