#include "p2p-stack/core/crypto/openssl_util.h"

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "p2p-stack/core/crypto/handle_panic.h"

namespace p2p::crypto {

std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

void ThrowOpenSsl(const char* what) {
  throw UnexpectedFailure(fmt::format("{}: {}", what, OpenSslError()));
}

namespace {
template <typename Encode>
base::Bytes Der(EVP_PKEY* key, Encode encode) {
  const int n = encode(key, nullptr);
  if (n <= 0) ThrowOpenSsl("DER encoding");
  base::Bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  if (encode(key, &p) != n) ThrowOpenSsl("DER encoding");
  return out;
}
}  // namespace

base::Bytes PublicDer(EVP_PKEY* key) { return Der(key, i2d_PUBKEY); }
base::Bytes PrivateDer(EVP_PKEY* key) { return Der(key, i2d_PrivateKey); }

base::Bytes Sha256(base::ByteSpan data) {
  base::Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

}  // namespace p2p::crypto
