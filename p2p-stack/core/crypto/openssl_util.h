#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

// Owners for OpenSSL objects and its error queue. Internal to this folder.
namespace p2p::crypto {

struct OpenSslDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
template <typename T>
using OsslPtr = std::unique_ptr<T, OpenSslDeleter>;

// Takes the oldest queued OpenSSL error as text and clears the queue, so a later call does not
// report this one.
[[nodiscard]] std::string OpenSslError();

// Throws UnexpectedFailure with `what` and the queued OpenSSL error.
[[noreturn]] void ThrowOpenSsl(const char* what);

// The DER encoding of `key` as a SubjectPublicKeyInfo (public) or in its algorithm's own
// private-key structure (PKCS #1, SEC 1).
[[nodiscard]] base::Result<base::Bytes> PublicDer(EVP_PKEY* key);
[[nodiscard]] base::Result<base::Bytes> PrivateDer(EVP_PKEY* key);

// The public half of `key` on its own, read back from its SubjectPublicKeyInfo. Throws
// UnexpectedFailure when the library cannot do that; call it under the guard.
[[nodiscard]] OsslPtr<EVP_PKEY> PublicHalf(EVP_PKEY* key);

// A DER SubjectPublicKeyInfo holding a key of algorithm `type` (EVP_PKEY_RSA, ...); a key of
// another algorithm fails with `wrong_type`.
[[nodiscard]] base::Result<OsslPtr<EVP_PKEY>> ParsePublicDer(base::ByteSpan raw, int type,
                                                             std::string_view wrong_type);
// A DER private key of algorithm `type` in its own structure, `format` ("PKCS #1", "SEC 1").
[[nodiscard]] base::Result<OsslPtr<EVP_PKEY>> ParsePrivateDer(base::ByteSpan raw, int type,
                                                              std::string_view format);

// `key`'s signature over the SHA-256 digest of `data`. Throws UnexpectedFailure with `what`
// when the library fails; call it under the guard.
[[nodiscard]] base::Bytes SignSha256(EVP_PKEY* key, base::ByteSpan data, const char* what);

// The SHA-256 digest of `data`.
[[nodiscard]] base::Bytes Sha256(base::ByteSpan data);

}  // namespace p2p::crypto
