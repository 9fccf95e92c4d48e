#pragma once

#include <gnutls/gnutls.h>

#include <functional>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/time.h"
#include "p2p-stack/p2p/security/tls/crypto.h"

namespace p2p::tls::testing {

// The extensions of a test certificate, made once its key (DER SubjectPublicKeyInfo) exists.
using ExtensionsFor = std::function<std::vector<SignedKeyExtension>(base::ByteSpan spki)>;

// A self-signed DER certificate on a fresh P-256 key carrying exactly the extensions given,
// valid from `not_before` to `not_after`. Aborts the test on a library failure.
[[nodiscard]] base::Bytes MakeCertificate(const ExtensionsFor& extensions,
                                          base::WallTime not_before, base::WallTime not_after);

// The same certificate with its key, as credentials a test handshake can present.
[[nodiscard]] std::shared_ptr<gnutls_certificate_credentials_st> MakeCredentials(
    const ExtensionsFor& extensions, base::WallTime not_before, base::WallTime not_after);

// The extension that binds `key` to the certificate key `spki`, marked critical or not.
[[nodiscard]] ExtensionsFor SignedBy(const crypto::PrivKey& key, bool critical = false);

// The DER certificate an identity presents.
[[nodiscard]] base::Bytes IdentityCertificate(const Identity& identity);

}  // namespace p2p::tls::testing
