/*
 * Converts between DER bytes and GnuTLS certificate objects, and extracts a certificate's public
 * key as DER. GnuTLS status codes become error results, and its output buffers are copied into
 * ordinary byte vectors.
 */
#include "p2p-stack/p2p/security/tls/certificate.h"

#include <gnutls/abstract.h>

#include <fmt/format.h>

namespace p2p::tls {
namespace {

base::Error GnutlsError(const char* what, int rv) {
  return base::Error(fmt::format("x509: {}: {}", what, gnutls_strerror(rv)));
}

// Copies a buffer that GnuTLS allocated and then frees it, so the datum must not be used
// afterwards. Pass only datums filled by an export call, never one that points at our own memory.
base::Bytes TakeDatum(gnutls_datum_t& d) {
  base::Bytes out(d.data, d.data + d.size);
  gnutls_free(d.data);
  return out;
}

}  // namespace

base::Result<Certificate> ParseCertificate(base::ByteSpan der) {
  gnutls_x509_crt_t raw = nullptr;
  if (int rv = gnutls_x509_crt_init(&raw); rv < 0) {
    return std::unexpected(GnutlsError("certificate", rv));
  }
  // Ownership is taken before the import, so a refused certificate is freed on the error return.
  Certificate crt(raw);
  // The datum type has no const pointer; the import only reads the bytes.
  const gnutls_datum_t d{const_cast<uint8_t*>(der.data()), static_cast<unsigned>(der.size())};
  if (int rv = gnutls_x509_crt_import(crt.get(), &d, GNUTLS_X509_FMT_DER); rv < 0) {
    return std::unexpected(GnutlsError("malformed certificate", rv));
  }
  return crt;
}

base::Result<base::Bytes> CertificateDer(gnutls_x509_crt_t crt) {
  gnutls_datum_t d{};
  if (int rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &d); rv < 0) {
    return std::unexpected(GnutlsError("certificate encoding", rv));
  }
  return TakeDatum(d);
}

base::Result<base::Bytes> CertificatePublicKeyDer(gnutls_x509_crt_t crt) {
  gnutls_pubkey_t pub = nullptr;
  if (int rv = gnutls_pubkey_init(&pub); rv < 0) {
    return std::unexpected(GnutlsError("public key", rv));
  }
  // Frees the key object on the error returns below as well as on success.
  std::unique_ptr<gnutls_pubkey_st, decltype(&gnutls_pubkey_deinit)> owner(pub,
                                                                           gnutls_pubkey_deinit);
  if (int rv = gnutls_pubkey_import_x509(pub, crt, 0); rv < 0) {
    return std::unexpected(GnutlsError("certificate public key", rv));
  }
  gnutls_datum_t d{};
  if (int rv = gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &d); rv < 0) {
    return std::unexpected(GnutlsError("public key encoding", rv));
  }
  return TakeDatum(d);
}

}  // namespace p2p::tls
