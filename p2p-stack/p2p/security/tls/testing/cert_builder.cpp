/*
 * Builds self-signed P-256 certificates whose extensions and validity the caller picks, including
 * ones a check should refuse. Build does the work: it makes a key, hands the certificate's public
 * key to the caller's function, adds the extensions that come back and signs. MakeCertificate
 * returns the DER, MakeCredentials the same kind of certificate with its key for use in a
 * handshake, and IdentityCertificate reads one back out of an Identity.
 */
#include "p2p-stack/p2p/security/tls/testing/cert_builder.h"

#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <chrono>

namespace p2p::tls::testing {

namespace {

// The certificate and, when `creds` is given, credentials holding it with its key.
base::Bytes Build(const ExtensionsFor& extensions, base::WallTime not_before,
                  base::WallTime not_after, gnutls_certificate_credentials_t creds) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // The checks here are EXPECT because gtest's ASSERT macros need a function returning void.
  EXPECT_EQ(gnutls_x509_privkey_init(&key), 0);
  EXPECT_EQ(
      gnutls_x509_privkey_generate2(
          key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0, nullptr, 0),
      0);
  EXPECT_EQ(gnutls_x509_crt_init(&crt), 0);
  const uint8_t serial[] = {0x2a};
  EXPECT_EQ(gnutls_x509_crt_set_version(crt, 3), 0);
  EXPECT_EQ(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), 0);
  EXPECT_EQ(gnutls_x509_crt_set_dn_by_oid(crt, "2.5.4.5", 0, "42", 2), 0);
  EXPECT_EQ(gnutls_x509_crt_set_issuer_dn_by_oid(crt, "2.5.4.5", 0, "42", 2), 0);
  EXPECT_EQ(
      gnutls_x509_crt_set_activation_time(crt, std::chrono::system_clock::to_time_t(not_before)),
      0);
  EXPECT_EQ(
      gnutls_x509_crt_set_expiration_time(crt, std::chrono::system_clock::to_time_t(not_after)), 0);
  // Must come before the public key is read below, and the extensions must be in place before
  // signing, since the signature covers them.
  EXPECT_EQ(gnutls_x509_crt_set_key(crt, key), 0);
  auto spki = CertificatePublicKeyDer(crt);
  EXPECT_TRUE(spki.has_value());
  for (const SignedKeyExtension& ext : extensions(spki.value_or(base::Bytes{}))) {
    EXPECT_EQ(gnutls_x509_crt_set_extension_by_oid(crt, ext.OID.c_str(), ext.Value.data(),
                                                   ext.Value.size(), ext.Critical ? 1 : 0),
              0);
  }
  EXPECT_EQ(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), 0);
  auto der = CertificateDer(crt);
  EXPECT_TRUE(der.has_value());
  if (creds != nullptr) {
    // The credentials keep their own copy, so both handles can be freed below.
    EXPECT_EQ(gnutls_certificate_set_x509_key(creds, &crt, 1, key), 0);
  }
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return der.value_or(base::Bytes{});
}

}  // namespace

base::Bytes MakeCertificate(const ExtensionsFor& extensions, base::WallTime not_before,
                            base::WallTime not_after) {
  return Build(extensions, not_before, not_after, nullptr);
}

std::shared_ptr<gnutls_certificate_credentials_st> MakeCredentials(const ExtensionsFor& extensions,
                                                                   base::WallTime not_before,
                                                                   base::WallTime not_after) {
  gnutls_certificate_credentials_t raw = nullptr;
  EXPECT_EQ(gnutls_certificate_allocate_credentials(&raw), 0);
  std::shared_ptr<gnutls_certificate_credentials_st> creds(raw,
                                                           gnutls_certificate_free_credentials);
  (void)Build(extensions, not_before, not_after, creds.get());
  return creds;
}

// Holds `key` by reference, so the key must outlive the returned function. The signature is made
// when that function runs, since the certificate key does not exist before then. `critical` is
// applied afterwards and is not part of what the node key signs.
ExtensionsFor SignedBy(const crypto::PrivKey& key, bool critical) {
  return [&key, critical](base::ByteSpan spki) {
    auto ext = GenerateSignedExtension(key, spki);
    EXPECT_TRUE(ext.has_value());
    if (!ext) return std::vector<SignedKeyExtension>{};
    ext->Critical = critical;
    return std::vector<SignedKeyExtension>{*ext};
  };
}

base::Bytes IdentityCertificate(const Identity& identity) {
  gnutls_datum_t der{};
  // The datum points into the credentials' memory, so the bytes are copied before returning.
  EXPECT_EQ(gnutls_certificate_get_crt_raw(identity.BaseConfig().Certificates.get(), 0, 0, &der),
            0);
  return base::Bytes(der.data, der.data + der.size);
}

}  // namespace p2p::tls::testing
