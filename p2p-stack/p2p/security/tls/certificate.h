#pragma once

#include <gnutls/x509.h>

#include <memory>

#include "base/bytes.h"
#include "base/result.h"

namespace p2p::tls {

struct CertificateDeleter {
  void operator()(gnutls_x509_crt_int* crt) const { gnutls_x509_crt_deinit(crt); }
};
// A parsed X.509 certificate, owned.
using Certificate = std::unique_ptr<gnutls_x509_crt_int, CertificateDeleter>;

// Parses one DER certificate; the error names what the parser refused.
[[nodiscard]] base::Result<Certificate> ParseCertificate(base::ByteSpan der);
[[nodiscard]] base::Result<base::Bytes> CertificateDer(gnutls_x509_crt_t crt);
// The DER SubjectPublicKeyInfo of the certificate's key.
[[nodiscard]] base::Result<base::Bytes> CertificatePublicKeyDer(gnutls_x509_crt_t crt);

}  // namespace p2p::tls
