#pragma once

// The dialler's check of the certificate a WebTransport server presents: it stands in for a
// chain of trust, so the certificate must be one the dialled address names by its hash.

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/time.h"
#include "p2p-stack/p2p/transport/webtransport/multiaddr.h"

namespace p2p::webtransport {

// The longest validity a certificate accepted by its hash may have.
inline constexpr base::Duration kMaxCertValidity = base::hours(14 * 24);

// The payload of the error when no certhash names the presented certificate.
struct ErrCertHashMismatch {
  // The SHA-256 of the presented certificate.
  base::Bytes Expected;
  // The digests of the dialled address's certhashes, in order, of any hash function.
  std::vector<base::Bytes> Actual;
  [[nodiscard]] std::string Message() const;
};

// Accepts the first of `raw_certs` (DER) when a SHA2-256 certhash of `hashes` is its digest, it
// is not signed with RSA PKCS #1 v1.5, it is valid for at most 14 days, and `clock`'s wall time
// lies within its validity. Shaped for TLSConfig::VerifyPeerCertificate.
[[nodiscard]] base::Result<void> VerifyRawCerts(const base::Clock& clock,
                                                const std::vector<base::Bytes>& raw_certs,
                                                const std::vector<CertHash>& hashes);

// The SHA-256 of a DER certificate, as its certhash names it.
[[nodiscard]] base::Bytes CertificateSha256(base::ByteSpan der);

// A time as the messages print it: "2026-01-04 14:00:00 +0000 UTC", with a fraction of a second
// (trailing zeros dropped) when there is one.
[[nodiscard]] std::string TimeString(base::WallTime t);

}  // namespace p2p::webtransport
