/*
 * Wraps the OpenSSL calls that the key classes share: DER encoding and parsing, splitting off a
 * public key, SHA-256 signing and hashing. Failures take two routes. Encoding and parsing return
 * an error in the Result, while signing and PublicHalf throw UnexpectedFailure and so belong under
 * the caller's guard. Both routes draw their text from OpenSslError, which empties the thread's
 * error queue as it reads.
 */
#include "p2p-stack/core/crypto/openssl_util.h"

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>

#include <fmt/format.h>

#include "p2p-stack/core/crypto/handle_panic.h"

namespace p2p::crypto {

std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  // The queue may be empty although a call failed, and code 0 has no text of its own.
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

void ThrowOpenSsl(const char* what) {
  throw UnexpectedFailure(fmt::format("{}: {}", what, OpenSslError()));
}

namespace {
// Runs an i2d function twice: with a null output to learn the length, then to write. The writing
// call advances the pointer it is given, hence the separate p. A negative length becomes an empty
// buffer, and n <= 0 then skips the second call.
template <typename Encode>
base::Result<base::Bytes> Der(EVP_PKEY* key, Encode encode) {
  const int n = encode(key, nullptr);
  base::Bytes out(static_cast<size_t>(std::max(n, 0)));
  unsigned char* p = out.data();
  if (n <= 0 || encode(key, &p) != n) {
    return std::unexpected(base::Error(fmt::format("DER encoding: {}", OpenSslError())));
  }
  return out;
}
}  // namespace

base::Result<base::Bytes> PublicDer(EVP_PKEY* key) { return Der(key, i2d_PUBKEY); }
base::Result<base::Bytes> PrivateDer(EVP_PKEY* key) { return Der(key, i2d_PrivateKey); }

// Going through the public DER leaves the private parts behind and yields an independent object,
// which may outlive `key`.
OsslPtr<EVP_PKEY> PublicHalf(EVP_PKEY* key) {
  auto der = PublicDer(key);
  if (!der) throw UnexpectedFailure(der.error().Message());
  const unsigned char* p = der->data();
  OsslPtr<EVP_PKEY> pub(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!pub) ThrowOpenSsl("public half");
  return pub;
}

base::Result<OsslPtr<EVP_PKEY>> ParsePublicDer(base::ByteSpan raw, int type,
                                               std::string_view wrong_type) {
  const unsigned char* p = raw.data();
  OsslPtr<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(raw.size())));
  if (!key) {
    return std::unexpected(
        base::Error(fmt::format("failed to parse PKIX public key: {}", OpenSslError())));
  }
  // d2i_PUBKEY accepts any algorithm it knows, so the check has to follow the parse. Nothing has
  // failed inside OpenSSL at this point, so the caller's text is used instead of the queue.
  if (EVP_PKEY_get_base_id(key.get()) != type) {
    return std::unexpected(base::Error(std::string(wrong_type)));
  }
  return key;
}

base::Result<OsslPtr<EVP_PKEY>> ParsePrivateDer(base::ByteSpan raw, int type,
                                                std::string_view format) {
  const unsigned char* p = raw.data();
  OsslPtr<EVP_PKEY> key(d2i_PrivateKey(type, nullptr, &p, static_cast<long>(raw.size())));
  // The algorithm is confirmed even after a successful parse. If only that check fails, the queue
  // can be empty and the message then ends in "unknown error".
  if (!key || EVP_PKEY_get_base_id(key.get()) != type) {
    return std::unexpected(
        base::Error(fmt::format("failed to parse {} private key: {}", format, OpenSslError())));
  }
  return key;
}

base::Bytes SignSha256(EVP_PKEY* key, base::ByteSpan data, const char* what) {
  OsslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  size_t size = 0;
  // With a null output, EVP_DigestSign only reports the largest size the signature can have.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, data.data(), data.size()) != 1) {
    ThrowOpenSsl(what);
  }
  base::Bytes sig(size);
  if (EVP_DigestSign(ctx.get(), sig.data(), &size, data.data(), data.size()) != 1) {
    ThrowOpenSsl(what);
  }
  // The second call sets size to the bytes really written. ECDSA signatures in DER vary in length
  // and can be shorter than the first estimate.
  sig.resize(size);
  return sig;
}

base::Bytes Sha256(base::ByteSpan data) {
  base::Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

}  // namespace p2p::crypto
