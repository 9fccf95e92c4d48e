/*
 * Runs VerifyRawCerts on certificates generated on the spot, under a clock the tests set by hand.
 * Craft makes a certificate with the wanted key type and dates, and NamedBySha256 makes the
 * certhash list that matches it, so a test reaches the checks behind the hash comparison. Dates
 * are given relative to one fixed day, which lets the tests compare whole messages. The last test
 * covers the time format used in those messages.
 */
#include "p2p-stack/p2p/transport/webtransport/verify.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/testing/assert_ok.h"
#include "base/text.h"
#include "p2p-stack/multiformats/multihash.h"
#include "p2p-stack/p2p/security/tls/certificate.h"

namespace p2p::webtransport {
namespace {

using namespace std::chrono_literals;

// Midnight UTC on a whole second, so it survives the conversion to time_t unchanged.
const base::WallTime kNotBefore = std::chrono::sys_days(std::chrono::year(2026) / 1 / 1);

// A self-signed certificate on a fresh key of `pk` (signed with PKCS #1 v1.5 for RSA, PSS for
// RSA-PSS) for [not_before, not_after].
base::Bytes Craft(gnutls_pk_algorithm_t pk, base::WallTime not_before, base::WallTime not_after) {
  // The checks in this function are EXPECT and not ASSERT, because ASSERT macros return without a
  // value and this function returns bytes.
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  EXPECT_EQ(gnutls_x509_privkey_init(&key), 0);
  // For ECDSA the generator takes a curve packed into the bits argument, and for the RSA kinds it
  // takes a plain key length.
  const unsigned bits =
      pk == GNUTLS_PK_ECDSA ? GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1) : 2048;
  EXPECT_EQ(gnutls_x509_privkey_generate2(key, pk, bits, 0, nullptr, 0), 0);
  EXPECT_EQ(gnutls_x509_crt_init(&crt), 0);
  const uint8_t serial[] = {1};
  EXPECT_EQ(gnutls_x509_crt_set_version(crt, 3), 0);
  EXPECT_EQ(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), 0);
  EXPECT_EQ(
      gnutls_x509_crt_set_activation_time(crt, std::chrono::system_clock::to_time_t(not_before)),
      0);
  EXPECT_EQ(
      gnutls_x509_crt_set_expiration_time(crt, std::chrono::system_clock::to_time_t(not_after)), 0);
  EXPECT_EQ(gnutls_x509_crt_set_key(crt, key), 0);
  // The certificate is its own issuer. Signing comes last because the signature covers the fields
  // set above.
  EXPECT_EQ(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), 0);
  // Exported before the handles are released, since it reads from the certificate.
  auto der = tls::CertificateDer(crt);
  EXPECT_TRUE(der.has_value());
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return der.value_or(base::Bytes{});
}

// The list a dialled address would give for this certificate, so the hash check passes and a later
// check decides.
std::vector<CertHash> NamedBySha256(const base::Bytes& der) {
  return {CertHash{.code = multiformats::kSha2_256, .digest = CertificateSha256(der)}};
}

class VerifyRawCertsTest : public ::testing::Test {
 protected:
  // One day after kNotBefore, which is also the NotAfter of the 24-hour certificates below. The
  // RSA-PSS test thus passes only because the upper bound is inclusive.
  VerifyRawCertsTest() { clock_.SetWall(kNotBefore + 24h); }
  base::ManualClock clock_;
};

TEST_F(VerifyRawCertsTest, MismatchNamesTheDigestAndEveryCertHash) {
  const base::Bytes der = Craft(GNUTLS_PK_ECDSA, kNotBefore, kNotBefore + 24h);
  const base::Bytes digest = CertificateSha256(der);
  // The right digest under another hash function is not a match.
  const std::vector<CertHash> hashes = {{.code = multiformats::kSha2_512, .digest = digest},
                                        {.code = multiformats::kSha2_256, .digest = {0x0a, 0xff}}};
  auto verdict = VerifyRawCerts(clock_, {der}, hashes);
  ASSERT_FALSE(verdict.has_value());
  // The digests must be reachable as data through the error, not only as text in its message.
  const auto* mismatch = verdict.error().As<ErrCertHashMismatch>();
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->Expected, digest);
  EXPECT_EQ(verdict.error().Message(), "cert hash not found: " + base::Hex(digest) +
                                           " (expected: [" + base::HexPrefixed(digest) +
                                           " 0x0aff])");
  // Covers the empty list on the type itself, including the zero padding of a single byte to "01".
  const ErrCertHashMismatch empty{.Expected = {1}, .Actual = {}};
  EXPECT_EQ(empty.Message(), "cert hash not found: 01 (expected: [])");

  // An empty chain fails before the hashes are looked at, so the same list now gives a different
  // message.
  auto none = VerifyRawCerts(clock_, {}, hashes);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "no cert");
}

// Both certificates have RSA keys and matching hashes, so only the signature scheme separates the
// refused one from the accepted one.
TEST_F(VerifyRawCertsTest, RsaWithPkcs1IsRefusedAndPssPasses) {
  const base::Bytes pkcs1 = Craft(GNUTLS_PK_RSA, kNotBefore, kNotBefore + 24h);
  auto refused = VerifyRawCerts(clock_, {pkcs1}, NamedBySha256(pkcs1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "cert uses RSA");
  const base::Bytes pss = Craft(GNUTLS_PK_RSA_PSS, kNotBefore, kNotBefore + 24h);
  ASSERT_OK(VerifyRawCerts(clock_, {pss}, NamedBySha256(pss)));
}

TEST_F(VerifyRawCertsTest, ValidityAtMostFourteenDaysAndCoveringNow) {
  const base::Bytes exact = Craft(GNUTLS_PK_ECDSA, kNotBefore, kNotBefore + 336h);
  ASSERT_OK(VerifyRawCerts(clock_, {exact}, NamedBySha256(exact)));

  // The clock lies within its dates, so the length of validity is the only thing wrong with it:
  // 336 hours and one second.
  const base::Bytes longer = Craft(GNUTLS_PK_ECDSA, kNotBefore, kNotBefore + 336h + 1s);
  auto too_long = VerifyRawCerts(clock_, {longer}, NamedBySha256(longer));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().Message(),
            "cert must not be valid for longer than 14 days (NotBefore: 2026-01-01 00:00:00 +0000 "
            "UTC, NotAfter: 2026-01-15 00:00:01 +0000 UTC, Length: 336h0m1s)");

  // Starts at 48 hours while the clock stands at 24, and lasts only one day, so it passes the
  // length check and fails on the dates.
  const base::Bytes later = Craft(GNUTLS_PK_ECDSA, kNotBefore + 48h, kNotBefore + 72h);
  auto not_yet = VerifyRawCerts(clock_, {later}, NamedBySha256(later));
  ASSERT_FALSE(not_yet.has_value());
  EXPECT_EQ(not_yet.error().Message(),
            "cert not valid (NotBefore: 2026-01-03 00:00:00 +0000 UTC, NotAfter: 2026-01-04 "
            "00:00:00 +0000 UTC)");

  // The bounds themselves are inside.
  for (const base::WallTime now : {kNotBefore, kNotBefore + 336h}) {
    clock_.SetWall(now);
    ASSERT_OK(VerifyRawCerts(clock_, {exact}, NamedBySha256(exact)));
  }
  // One second past the NotAfter of the certificate that was accepted in the loop above.
  clock_.SetWall(kNotBefore + 336h + 1s);
  EXPECT_FALSE(VerifyRawCerts(clock_, {exact}, NamedBySha256(exact)).has_value());
}

TEST(WebtransportTimeStringTest, FractionWithoutTrailingZeros) {
  EXPECT_EQ(TimeString(kNotBefore + 14h), "2026-01-01 14:00:00 +0000 UTC");
  // 1500 ms is one whole second and 500000000 ns, which is printed as ".5" once the trailing zeros
  // are dropped.
  EXPECT_EQ(TimeString(kNotBefore + 1500ms), "2026-01-01 00:00:01.5 +0000 UTC");
}

}  // namespace
}  // namespace p2p::webtransport
