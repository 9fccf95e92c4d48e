/*
 * Builds the self-signed certificate that ties a node's identity key to a TLS key, and checks the
 * same construction in a peer's certificate. NewIdentity makes a fresh certificate key, has the
 * node key sign it inside an extension, and stores the result in a TLS configuration that refuses
 * every peer. ConfigForPeer copies that configuration and installs a check for one remote, which
 * recovers the peer's key, compares its ID and pushes the key onto a queue. The caller takes it
 * from there once the handshake is done, so each handshake needs its own PeerConfig.
 */
#include "p2p-stack/p2p/security/tls/crypto.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/der.h"
#include "base/random.h"
#include "base/sync.h"
#include "p2p-stack/core/crypto/handle_panic.h"
#include "p2p-stack/core/network/errors.h"

namespace p2p::tls {
namespace {

using namespace std::chrono_literals;

// Backdating lets a peer whose clock runs up to an hour behind ours accept a new certificate.
constexpr auto kValidBefore = 1h;
// 876,000 hours are 36,500 days, or 100 years of 365 days.
constexpr auto kValidFor = std::chrono::hours(876'000);
// An attribute inside the subject and issuer names, distinct from the certificate's own serial
// number field.
constexpr const char* kSerialNumberAttributeOID = "2.5.4.5";

base::Error GnutlsError(const char* what, int rv) {
  return base::Error(fmt::format("x509: {}: {}", what, gnutls_strerror(rv)));
}

struct PrivateKeyDeleter {
  void operator()(gnutls_x509_privkey_int* key) const { gnutls_x509_privkey_deinit(key); }
};
using PrivateKey = std::unique_ptr<gnutls_x509_privkey_int, PrivateKeyDeleter>;

// A uniformly random integer in [0, 2^62).
uint64_t RandomSerial() {
  // Dropping two of the 64 random bits keeps the top bit clear, so the value is also non-negative
  // as a signed integer.
  uint64_t v = 0;
  base::SecureRandom(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v >> 2;
}

// The shortest big-endian two's-complement form of a non-negative integer, as DER wants it.
base::Bytes SerialBytes(uint64_t v) {
  // Writes all eight bytes, then strips leading zeros while the next byte keeps the sign bit
  // clear. So 127 becomes 7F, 128 becomes 00 80, and 0 stays a single 00.
  base::Bytes out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  while (out.size() > 1 && out[0] == 0 && (out[1] & 0x80) == 0) out.erase(out.begin());
  // Reached with a set top bit only for values of 2^63 and above, where there was no leading zero
  // to keep.
  if ((out[0] & 0x80) != 0) out.insert(out.begin(), 0);
  return out;
}

// The two serial numbers are drawn independently; the subject's is stored as decimal text.
CertificateTemplate GeneratedTemplate() {
  const base::WallTime now = base::RealClock().WallNow();
  return CertificateTemplate{.SerialNumber = RandomSerial(),
                             .SubjectSerialNumber = std::to_string(RandomSerial()),
                             .NotBefore = now - kValidBefore,
                             .NotAfter = now + kValidFor};
}

base::Result<PrivateKey> GenerateCertificateKey() {
  gnutls_x509_privkey_t raw = nullptr;
  if (int rv = gnutls_x509_privkey_init(&raw); rv < 0) {
    return std::unexpected(GnutlsError("private key", rv));
  }
  PrivateKey key(raw);
  // The macro encodes a curve in the bits argument, so this selects P-256 itself and not merely a
  // key size. This key is separate from the node's identity key and may be of another type.
  if (int rv = gnutls_x509_privkey_generate2(key.get(), GNUTLS_PK_ECDSA,
                                             GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0,
                                             nullptr, 0);
      rv < 0) {
    return std::unexpected(GnutlsError("generating the certificate key", rv));
  }
  return key;
}

// Self-signed, from `tmpl`, with the signed-key extension as its only extension.
base::Result<Certificate> CreateCertificate(const CertificateTemplate& tmpl,
                                            const crypto::PrivKey& node_key,
                                            gnutls_x509_privkey_t cert_key) {
  gnutls_x509_crt_t raw = nullptr;
  if (int rv = gnutls_x509_crt_init(&raw); rv < 0) {
    return std::unexpected(GnutlsError("certificate", rv));
  }
  Certificate crt(raw);
  // The order of the steps below matters: the public key must be set before it is read back for
  // the extension, and the extension must be in place before the certificate is signed, because
  // the signature covers it.
  const base::Bytes serial = SerialBytes(tmpl.SerialNumber);
  const std::string& subject = tmpl.SubjectSerialNumber;
  const auto fail = [](const char* what, int rv) { return std::unexpected(GnutlsError(what, rv)); };
  // X.509 allows extensions only in version 3.
  if (int rv = gnutls_x509_crt_set_version(crt.get(), 3); rv < 0) return fail("version", rv);
  if (int rv = gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size()); rv < 0) {
    return fail("serial number", rv);
  }
  if (int rv = gnutls_x509_crt_set_dn_by_oid(crt.get(), kSerialNumberAttributeOID, 0,
                                             subject.data(), subject.size());
      rv < 0) {
    return fail("subject", rv);
  }
  // The issuer equals the subject, as a self-signed certificate requires.
  if (int rv = gnutls_x509_crt_set_issuer_dn_by_oid(crt.get(), kSerialNumberAttributeOID, 0,
                                                    subject.data(), subject.size());
      rv < 0) {
    return fail("issuer", rv);
  }
  if (int rv = gnutls_x509_crt_set_activation_time(
          crt.get(), std::chrono::system_clock::to_time_t(tmpl.NotBefore));
      rv < 0) {
    return fail("validity", rv);
  }
  if (int rv = gnutls_x509_crt_set_expiration_time(
          crt.get(), std::chrono::system_clock::to_time_t(tmpl.NotAfter));
      rv < 0) {
    return fail("validity", rv);
  }
  if (int rv = gnutls_x509_crt_set_key(crt.get(), cert_key); rv < 0) return fail("key", rv);
  // Read back from the certificate rather than from the key, so that the signed bytes come from
  // the same function the verifying side uses.
  auto spki = CertificatePublicKeyDer(crt.get());
  if (!spki) return std::unexpected(spki.error());
  auto ext = GenerateSignedExtension(node_key, *spki);
  if (!ext) return std::unexpected(ext.error());
  if (int rv = gnutls_x509_crt_set_extension_by_oid(crt.get(), ext->OID.c_str(), ext->Value.data(),
                                                    ext->Value.size(), ext->Critical ? 1 : 0);
      rv < 0) {
    return fail("signed-key extension", rv);
  }
  // The certificate is passed as its own issuer and signed with its own key. The node key signs
  // only the extension's content.
  if (int rv = gnutls_x509_crt_sign2(crt.get(), crt.get(), cert_key, GNUTLS_DIG_SHA256, 0);
      rv < 0) {
    return fail("signing the certificate", rv);
  }
  return crt;
}

base::Result<std::shared_ptr<gnutls_certificate_credentials_st>> Credentials(
    gnutls_x509_crt_t crt, gnutls_x509_privkey_t key) {
  gnutls_certificate_credentials_t raw = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&raw); rv < 0) {
    return std::unexpected(GnutlsError("credentials", rv));
  }
  std::shared_ptr<gnutls_certificate_credentials_st> creds(raw,
                                                           gnutls_certificate_free_credentials);
  // The caller frees the certificate and key when it returns, which works because GnuTLS keeps its
  // own copies in the credentials.
  if (int rv = gnutls_certificate_set_x509_key(creds.get(), &crt, 1, key); rv < 0) {
    return std::unexpected(GnutlsError("credentials", rv));
  }
  return creds;
}

// The extensions of RFC 5280 a verifier understands: a peer may mark these critical.
constexpr std::string_view kUnderstoodExtensions[] = {
    "2.5.29.14", "2.5.29.15", "2.5.29.17", "2.5.29.18", "2.5.29.19", "2.5.29.30", "2.5.29.31",
    "2.5.29.32", "2.5.29.33", "2.5.29.35", "2.5.29.36", "2.5.29.37", "2.5.29.54"};

// Where the signed-key extension sits, and the first other critical extension nobody here
// understands. GnuTLS does not look at the extensions of a certificate that is its own trust
// anchor, so this check is ours: the signed-key extension may be critical, nothing unknown may.
struct FoundExtension {
  // Position among all extensions of the certificate, used later to fetch the value without
  // another search by OID.
  unsigned index = 0;
  // The OID, or "unreadable" for an entry GnuTLS could not report; empty when there is nothing to
  // object to.
  std::optional<std::string> unknown_critical;
};

std::optional<FoundExtension> FindSignedKeyExtension(gnutls_x509_crt_t crt) {
  std::optional<FoundExtension> found;
  // Held apart from the result because the offending extension may turn up before there is a
  // result to store it in.
  std::optional<std::string> unknown_critical;
  for (unsigned i = 0;; ++i) {
    char oid[128] = {};
    size_t oid_size = sizeof oid;
    unsigned critical = 0;
    const int rv = gnutls_x509_crt_get_extension_info(crt, i, oid, &oid_size, &critical);
    if (rv == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    // An entry that cannot be read, for instance because its OID does not fit the buffer, gets an
    // empty name. It then matches nothing and counts as critical below.
    const std::string_view name = rv >= 0 ? std::string_view(oid) : std::string_view();
    // The first occurrence wins. A repeated one falls through and is treated like any other
    // unknown extension: ignored unless it is critical.
    if (name == kSignedKeyExtensionOID && !found) {
      found = FoundExtension{.index = i, .unknown_critical = std::nullopt};
      continue;
    }
    const bool understood =
        std::find(std::begin(kUnderstoodExtensions), std::end(kUnderstoodExtensions), name) !=
        std::end(kUnderstoodExtensions);
    if ((critical != 0 || rv < 0) && !understood && !unknown_critical) {
      unknown_critical = rv >= 0 ? std::string(name) : "unreadable";
    }
  }
  if (found) found->unknown_critical = std::move(unknown_critical);
  return found;
}

// Runs the GnuTLS chain check with the certificate as the only entry in the trust list, so no
// system authority plays a part. Who the peer is gets decided by the signed-key extension, not
// here.
base::Result<void> VerifySelfSigned(gnutls_x509_crt_t crt, unsigned flags) {
  // The pool frees its certificates when it is destroyed, while crt still belongs to the caller. A
  // round trip through DER gives the pool a copy of its own.
  auto der = CertificateDer(crt);
  if (!der) return std::unexpected(der.error());
  auto root = ParseCertificate(*der);
  if (!root) return std::unexpected(root.error());
  gnutls_x509_trust_list_t pool = nullptr;
  if (int rv = gnutls_x509_trust_list_init(&pool, 0); rv < 0) {
    return std::unexpected(GnutlsError("trust list", rv));
  }
  std::unique_ptr<gnutls_x509_trust_list_st, void (*)(gnutls_x509_trust_list_t)> owner(
      pool, [](gnutls_x509_trust_list_t p) { gnutls_x509_trust_list_deinit(p, 1); });
  gnutls_x509_crt_t root_raw = root->get();
  // The call returns how many certificates were added, so success is exactly 1, not 0.
  if (int rv = gnutls_x509_trust_list_add_cas(pool, &root_raw, 1, 0); rv != 1) {
    return std::unexpected(base::Error("x509: cannot add the certificate to its own pool"));
  }
  root.value().release();  // the pool owns it now
  // A negative return means that the check could not be run; a non-zero status means that it ran
  // and objected. Both have to be tested.
  unsigned status = 0;
  gnutls_x509_crt_t chain[] = {crt};
  if (int rv =
          gnutls_x509_trust_list_verify_crt2(pool, chain, 1, nullptr, 0, flags, &status, nullptr);
      rv < 0) {
    return std::unexpected(base::Error(gnutls_strerror(rv)));
  }
  if (status == 0) return {};
  gnutls_datum_t text{};
  // Used when GnuTLS cannot put the status bits into words.
  std::string why = "certificate not trusted";
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) >= 0) {
    why.assign(reinterpret_cast<const char*>(text.data), text.size);
    gnutls_free(text.data);
  }
  return std::unexpected(base::Error(why));
}

base::Result<void> CheckPeerCertificates(const std::vector<base::Bytes>& raw_certs,
                                         const peer::ID& remote, KeyQueue& keys) {
  auto key = PubKeyFromRawCerts(raw_certs);
  if (!key) return std::unexpected(key.error());
  // An empty remote accepts whichever peer proves a key, and the caller learns who it was from the
  // queue.
  if (!remote.Empty()) {
    auto id = peer::IDFromPublicKey(**key);
    if (!id) {
      // The actual ID stays empty because none could be derived from the key.
      return std::unexpected(base::Error(
          network::ErrPeerIDMismatch{.Expected = remote, .Actual = {}},
          fmt::format("peer id mismatch: expected {}, but remote key matches (not determined: {})",
                      remote.String(), id.error().Message())));
    }
    if (*id != remote) {
      return std::unexpected(
          network::ErrPeerIDMismatch{.Expected = remote, .Actual = *id}.ToError());
    }
  }
  // The key is handed over only after all checks have passed. If the queue refuses it, the check
  // itself fails, so the handshake cannot succeed with a key nobody receives.
  if (!keys.TryPush(std::move(*key))) {
    return std::unexpected(base::Error("tls: a second certificate check on one key queue"));
  }
  return {};
}

}  // namespace

IdentityOption WithCertTemplate(CertificateTemplate tmpl) {
  return [tmpl = std::move(tmpl)](IdentityConfig& c) -> base::Result<void> {
    // Copied, not moved, so that the same option can be applied to several identities.
    c.CertTemplate = tmpl;
    return {};
  };
}

IdentityOption WithKeyLogWriter(KeyLogWriter writer) {
  return [writer = std::move(writer)](IdentityConfig& c) -> base::Result<void> {
    c.KeyLogWriter = writer;
    return {};
  };
}

// The signature is over the fixed prefix followed by the certificate's public key in DER, and
// PubKeyFromCertChain must rebuild exactly these bytes. The value is a DER sequence of two octet
// strings, the marshalled node key first and the signature second; the reader relies on that
// order.
base::Result<SignedKeyExtension> GenerateSignedExtension(const crypto::PrivKey& key,
                                                         base::ByteSpan cert_public_key) {
  auto pub = crypto::MarshalPublicKey(*key.GetPublic());
  if (!pub) return std::unexpected(pub.error());
  base::Bytes message(kCertificatePrefix.begin(), kCertificatePrefix.end());
  message.insert(message.end(), cert_public_key.begin(), cert_public_key.end());
  auto signature = key.Sign(message);
  if (!signature) return std::unexpected(signature.error());
  base::Bytes content;
  base::AppendDerOctetString(content, *pub);
  base::AppendDerOctetString(content, *signature);
  SignedKeyExtension ext{
      .OID = std::string(kSignedKeyExtensionOID), .Critical = false, .Value = {}};
  base::AppendDerSequence(ext.Value, content);
  return ext;
}

base::Result<Identity> NewIdentity(const crypto::PrivKey& key,
                                   const std::vector<IdentityOption>& opts) {
  IdentityConfig cfg;
  // Options run in order, so a later one overrides an earlier one that sets the same field.
  for (const IdentityOption& opt : opts) {
    if (auto ok = opt(cfg); !ok) return std::unexpected(ok.error());
  }
  // A template given by the caller is used whole; generated values do not fill gaps in it.
  const CertificateTemplate tmpl = cfg.CertTemplate.value_or(GeneratedTemplate());
  auto cert_key = GenerateCertificateKey();
  if (!cert_key) return std::unexpected(cert_key.error());
  auto crt = CreateCertificate(tmpl, key, cert_key->get());
  if (!crt) return std::unexpected(crt.error());
  auto creds = Credentials(crt->get(), cert_key->get());
  if (!creds) return std::unexpected(creds.error());

  quic::handshake::TLSConfig config;
  config.Certificates = std::move(*creds);
  config.NextProtos = {std::string(kALPN)};
  // A resumed session would carry no certificate, leaving the peer check without a key to extract.
  config.SessionTicketsDisabled = true;
  // The server side also has to learn the peer's key, and it gets it only from a client
  // certificate.
  config.RequireClientCertificate = true;
  // Peers are proven by the signed-key extension, not by any authority or name.
  config.InsecureSkipVerify = true;
  // Makes a forgotten ConfigForPeer fail the handshake instead of letting an unchecked peer
  // through, since the usual verification is switched off above.
  config.VerifyPeerCertificate = [](const std::vector<base::Bytes>&) -> base::Result<void> {
    return std::unexpected(base::Error("tls config not specialized for peer"));
  };
  config.KeyLogWriter = std::move(cfg.KeyLogWriter);
  return Identity(std::move(config));
}

// The stored configuration is left untouched, so one identity can serve many peers. The check and
// the returned PeerConfig share the queue, and the remote ID is captured by value, so the check
// does not depend on the argument's lifetime.
PeerConfig Identity::ConfigForPeer(const peer::ID& remote) const {
  PeerConfig out{.Config = config_, .Keys = std::make_shared<KeyQueue>(1)};
  out.Config.VerifyPeerCertificate =
      [keys = out.Keys, remote](const std::vector<base::Bytes>& raw_certs) -> base::Result<void> {
    // Runs on success, error and exception alike, so a consumer of the queue can tell that no key
    // will follow.
    base::ScopeExit close_queue([&] { keys->Close(); });
    // The certificate is peer input, so an exception while processing it is logged and fails this
    // one handshake instead of unwinding through the TLS code that called us.
    try {
      return CheckPeerCertificates(raw_certs, remote, *keys);
    } catch (...) {
      const std::string value = crypto::Describe(std::current_exception());
      fmt::print(stderr, "panic when processing peer certificate in TLS handshake: {}\n{}\n", value,
                 crypto::StackTrace());
      return std::unexpected(base::Error(
          fmt::format("panic when processing peer certificate in TLS handshake: {}", value)));
    }
  };
  return out;
}

base::Result<crypto::PubKeyPtr> PubKeyFromRawCerts(const std::vector<base::Bytes>& raw_certs) {
  std::vector<Certificate> chain;
  // Everything is parsed before the chain length is looked at, so one malformed certificate among
  // several is reported as a parse error. An empty list passes through and is refused by the
  // length check.
  for (const base::Bytes& der : raw_certs) {
    auto crt = ParseCertificate(der);
    if (!crt) return std::unexpected(crt.error());
    chain.push_back(std::move(*crt));
  }
  return PubKeyFromCertChain(chain);
}

// The order is deliberate: structure and critical extensions first, then the certificate itself,
// then the extension's content, and last the node key's signature. The key is returned only when
// all of these hold.
base::Result<crypto::PubKeyPtr> PubKeyFromCertChain(std::span<const Certificate> chain) {
  if (chain.size() != 1) {
    return std::unexpected(base::Error("expected one certificates in the chain"));
  }
  gnutls_x509_crt_t crt = chain[0].get();
  const std::optional<FoundExtension> ext = FindSignedKeyExtension(crt);
  if (!ext)
    return std::unexpected(base::Error("expected certificate to contain the key extension"));
  if (ext->unknown_critical) {
    return std::unexpected(
        base::Error(fmt::format("certificate verification failed: unhandled critical extension {}",
                                *ext->unknown_critical)));
  }
  // The critical extensions are settled above, ours included.
  if (auto ok = VerifySelfSigned(crt, GNUTLS_VERIFY_IGNORE_UNKNOWN_CRIT_EXTENSIONS); !ok) {
    return std::unexpected(
        base::Error(fmt::format("certificate verification failed: {}", ok.error().Message())));
  }
  gnutls_datum_t value{};
  if (int rv = gnutls_x509_crt_get_extension_data2(crt, ext->index, &value); rv < 0) {
    return std::unexpected(base::Error(
        fmt::format("unmarshalling signed certificate failed: {}", gnutls_strerror(rv))));
  }
  // Copied so that the GnuTLS buffer can be freed at once, before the many error returns below.
  const base::Bytes ext_value(value.data, value.data + value.size);
  gnutls_free(value.data);
  base::DerReader reader(ext_value);
  auto signed_key = reader.ReadSequence();
  // Each read is skipped if the one before failed, and its error is carried forward, so the single
  // test of signature covers all three steps.
  auto pub_key = signed_key ? signed_key->ReadOctetString() : std::unexpected(signed_key.error());
  auto signature = pub_key ? signed_key->ReadOctetString() : std::unexpected(pub_key.error());
  if (!signature) {
    return std::unexpected(base::Error(
        fmt::format("unmarshalling signed certificate failed: {}", signature.error().Message())));
  }
  auto key = crypto::UnmarshalPublicKey(*pub_key);
  if (!key) {
    return std::unexpected(
        base::Error(fmt::format("unmarshalling public key failed: {}", key.error().Message())));
  }
  // Taken from the certificate at hand, which binds the signature to it: the same extension placed
  // in a certificate with a different key would not verify.
  auto spki = CertificatePublicKeyDer(crt);
  if (!spki) return std::unexpected(spki.error());
  base::Bytes message(kCertificatePrefix.begin(), kCertificatePrefix.end());
  message.insert(message.end(), spki->begin(), spki->end());
  auto valid = (*key)->Verify(message, *signature);
  // An error means that the verification could not be carried out; a false value means that it ran
  // and the signature does not match.
  if (!valid) {
    return std::unexpected(
        base::Error(fmt::format("signature verification failed: {}", valid.error().Message())));
  }
  if (!*valid) return std::unexpected(base::Error("signature invalid"));
  return std::move(*key);
}

}  // namespace p2p::tls
