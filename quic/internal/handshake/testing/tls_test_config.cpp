/*
 * Builds a matching pair of TLS configurations around one key and certificate created on the spot.
 * The certificate is filled in, signed with its own key, then given to the server as its identity
 * and to the client as its trust anchor. A GnuTLS failure on the way panics, so a returned pair is
 * complete.
 */
#include "quic/internal/handshake/testing/tls_test_config.h"

#include <gnutls/x509.h>

#include <ctime>
#include <memory>
#include <string_view>

#include "quic/internal/protocol/panic.h"

namespace quic::handshake::testing {
namespace {

// Only negative results are errors: gnutls_certificate_set_x509_trust, for one, returns the number
// of certificates it took.
void Check(int rv, std::string_view what) {
  if (rv < 0) protocol::Panic(fmt::format("test certificate: {}: {}", what, gnutls_strerror(rv)));
}

std::shared_ptr<gnutls_certificate_credentials_st> NewCredentials() {
  gnutls_certificate_credentials_t creds = nullptr;
  Check(gnutls_certificate_allocate_credentials(&creds), "credentials");
  // The deleter frees the credentials through GnuTLS when the last owner lets go.
  return {creds, gnutls_certificate_free_credentials};
}

}  // namespace

TLSTestConfigs MakeTLSTestConfigs() {
  // GnuTLS creates its objects through a raw out-pointer, so each owner starts empty and takes the
  // handle right after its init call. Both handles are freed on return, after the credentials have
  // been set up from them.
  std::unique_ptr<gnutls_x509_privkey_int, void (*)(gnutls_x509_privkey_t)> key(
      nullptr, gnutls_x509_privkey_deinit);
  std::unique_ptr<gnutls_x509_crt_int, void (*)(gnutls_x509_crt_t)> crt(nullptr,
                                                                        gnutls_x509_crt_deinit);
  gnutls_x509_privkey_t k = nullptr;
  Check(gnutls_x509_privkey_init(&k), "key");
  key.reset(k);
  Check(gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "generate key");
  gnutls_x509_crt_t c = nullptr;
  Check(gnutls_x509_crt_init(&c), "certificate");
  crt.reset(c);
  constexpr std::string_view kName = "localhost";
  const time_t now = time(nullptr);
  Check(gnutls_x509_crt_set_version(c, 3), "version");
  Check(gnutls_x509_crt_set_serial(c, "\x01", 1), "serial");
  // Valid from one hour ago until one day ahead, so a small difference in clock readings does not
  // make it not yet valid.
  Check(gnutls_x509_crt_set_activation_time(c, now - 3600), "activation");
  Check(gnutls_x509_crt_set_expiration_time(c, now + 86400), "expiration");
  Check(
      gnutls_x509_crt_set_dn_by_oid(c, GNUTLS_OID_X520_COMMON_NAME, 0, kName.data(), kName.size()),
      "name");
  // Host name checks go by the alternative name, so it has to equal the client's ServerName set
  // below.
  Check(gnutls_x509_crt_set_subject_alt_name(c, GNUTLS_SAN_DNSNAME, kName.data(), kName.size(),
                                             GNUTLS_FSAN_SET),
        "alt name");
  // Marks it as a CA, with -1 for no path length limit, since it acts as its own issuer.
  Check(gnutls_x509_crt_set_basic_constraints(c, 1, -1), "constraints");
  Check(gnutls_x509_crt_set_key_usage(c, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN),
        "key usage");
  Check(gnutls_x509_crt_set_key(c, k), "set key");
  // Subject and issuer are the same object. Signing comes last because the signature covers the
  // fields set above.
  Check(gnutls_x509_crt_sign2(c, c, k, GNUTLS_DIG_SHA256, 0), "sign");

  TLSTestConfigs configs;
  configs.server.Certificates = NewCredentials();
  Check(gnutls_certificate_set_x509_key(configs.server.Certificates.get(), &c, 1, k), "server key");
  configs.client.Certificates = NewCredentials();
  Check(gnutls_certificate_set_x509_trust(configs.client.Certificates.get(), &c, 1), "trust");
  configs.client.ServerName = std::string(kName);
  // Both sides get the same list, so ALPN finds a common protocol.
  configs.server.NextProtos = configs.client.NextProtos = {"zerla-test"};
  configs.client.ClientSessionCache = std::make_shared<ClientSessionCache>();
  return configs;
}

}  // namespace quic::handshake::testing
