/*
 * Decides whether a server certificate may be accepted on the strength of the certhashes in the
 * dialled address. VerifyRawCerts hashes the leaf and looks for that digest, and only then parses
 * the certificate and checks its signature algorithm, length of validity and dates. The first
 * failed check ends the call with its own message. The other functions compute the digest and
 * format the messages, and nothing is kept between calls.
 */
#include "p2p-stack/p2p/transport/webtransport/verify.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "p2p-stack/multiformats/multihash.h"
#include "p2p-stack/p2p/security/tls/certificate.h"

namespace p2p::webtransport {

// Expected is printed as bare hex and the others with a 0x prefix, separated by spaces: "expected:
// [0x0a 0x0b]". With no certhashes the brackets are empty.
std::string ErrCertHashMismatch::Message() const {
  std::string actual;
  for (const base::Bytes& digest : Actual) {
    if (!actual.empty()) actual += ' ';
    actual += base::HexPrefixed(digest);
  }
  return fmt::format("cert hash not found: {} (expected: [{}])", base::Hex(Expected), actual);
}

base::Bytes CertificateSha256(base::ByteSpan der) {
  // Sized up front because the hash function writes its 32 bytes straight into this buffer.
  base::Bytes digest(32);
  // SHA-256 over a buffer in memory cannot fail.
  (void)gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), digest.data());
  return digest;
}

std::string TimeString(base::WallTime t) {
  // Rounds down and not towards zero, so the remainder is never negative, even for times before
  // 1970.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::string out = fmt::format("{:%Y-%m-%d %H:%M:%S}", secs);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 5 ms is "005000000" and becomes "005". Since
    // nanos is not zero, some digit always remains.
    std::string fraction = fmt::format("{:09d}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  return out + " +0000 UTC";
}

base::Result<void> VerifyRawCerts(const base::Clock& clock,
                                  const std::vector<base::Bytes>& raw_certs,
                                  const std::vector<CertHash>& hashes) {
  if (raw_certs.empty()) return std::unexpected(base::Error("no cert"));
  const base::Bytes& leaf = raw_certs.front();
  const base::Bytes digest = CertificateSha256(leaf);
  // The function code must match as well as the bytes, so a SHA-256 digest listed under another
  // hash function does not count.
  const bool named = std::ranges::any_of(hashes, [&](const CertHash& h) {
    return h.code == multiformats::kSha2_256 && h.digest == digest;
  });
  if (!named) {
    ErrCertHashMismatch mismatch{.Expected = digest, .Actual = {}};
    for (const CertHash& h : hashes) mismatch.Actual.push_back(h.digest);
    // Built before the next statement moves the mismatch into the error, where callers can get it
    // back with As<ErrCertHashMismatch>().
    std::string message = mismatch.Message();
    return std::unexpected(base::Error(std::move(mismatch), std::move(message)));
  }
  auto cert = tls::ParseCertificate(leaf);
  if (!cert) return std::unexpected(cert.error());
  const int sign = gnutls_x509_crt_get_signature_algorithm(cert->get());
  if (sign >= 0 &&
      gnutls_sign_get_pk_algorithm(static_cast<gnutls_sign_algorithm_t>(sign)) == GNUTLS_PK_RSA) {
    return std::unexpected(base::Error("cert uses RSA"));
  }
  const auto not_before =
      std::chrono::system_clock::from_time_t(gnutls_x509_crt_get_activation_time(cert->get()));
  const auto not_after =
      std::chrono::system_clock::from_time_t(gnutls_x509_crt_get_expiration_time(cert->get()));
  // Exactly 14 days, or 336 hours, still passes; one second more does not.
  if (not_after - not_before > kMaxCertValidity) {
    return std::unexpected(base::Error(fmt::format(
        "cert must not be valid for longer than 14 days (NotBefore: {}, NotAfter: {}, Length: {})",
        TimeString(not_before), TimeString(not_after),
        base::DurationString(not_after - not_before))));
  }
  const base::WallTime now = clock.WallNow();
  // Both bounds are inclusive, so a certificate is still accepted at the very second of its
  // NotAfter.
  if (now < not_before || now > not_after) {
    return std::unexpected(base::Error(fmt::format("cert not valid (NotBefore: {}, NotAfter: {})",
                                                   TimeString(not_before), TimeString(not_after))));
  }
  return {};
}

}  // namespace p2p::webtransport
