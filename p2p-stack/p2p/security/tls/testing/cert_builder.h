#pragma once

#include <functional>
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

// The DER certificate an identity presents.
[[nodiscard]] base::Bytes IdentityCertificate(const Identity& identity);

}  // namespace p2p::tls::testing
