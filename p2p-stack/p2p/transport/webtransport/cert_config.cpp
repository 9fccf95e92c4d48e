/*
 * Derives a P-256 key pair and a self-signed certificate from a private key and a validity period,
 * so that equal inputs give the same certificate bytes. A deterministic byte stream seeded with
 * the key and the start time supplies first the serial number and then the scalar, and that order
 * is part of the result. The certificate is signed with a reproducible nonce, whereas the TLS
 * credentials get an ordinary import of the same pair. NewCertConfig ties these together with the
 * parsed certificate and its SHA-256 hash for use with HTTP/3.
 */
#include "p2p-stack/p2p/transport/webtransport/cert_config.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/endian.h"
#include "base/error.h"
#include "p2p-stack/p2p/transport/webtransport/deterministic_reader.h"
#include "p2p-stack/p2p/transport/webtransport/verify.h"

namespace p2p::webtransport {
namespace {

// In bytes: the size of a P-256 scalar and of each coordinate, 256 bits.
constexpr size_t kScalarSize = 32;

base::Error GnutlsError(const char* what, int rv) {
  return base::Error(fmt::format("x509: {}: {}", what, gnutls_strerror(rv)));
}

// Borrows the bytes without copying them, so the argument must outlive the datum. The const_cast
// is there because the GnuTLS struct has no const pointer; the calls below use these datums as
// input.
gnutls_datum_t Datum(const base::Bytes& b) {
  return {.data = const_cast<uint8_t*>(b.data()), .size = static_cast<unsigned>(b.size())};
}

// Frees a C object through a function fixed at compile time, so the smart pointers below carry no
// function pointer of their own.
template <typename T, auto Free>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using BigNum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using EcGroup = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using EcPoint = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using PrivKey =
    std::unique_ptr<gnutls_privkey_st, Deleter<gnutls_privkey_st, gnutls_privkey_deinit>>;
using PubKey = std::unique_ptr<gnutls_pubkey_st, Deleter<gnutls_pubkey_st, gnutls_pubkey_deinit>>;
using X509Key = std::unique_ptr<gnutls_x509_privkey_int,
                                Deleter<gnutls_x509_privkey_int, gnutls_x509_privkey_deinit>>;

// 8 bytes as a big-endian signed integer, made non-negative (the most negative one too).
uint64_t SerialNumber(const std::array<uint8_t, 8>& bytes) {
  uint64_t v = 0;
  for (uint8_t b : bytes) v = v << 8 | b;
  // Negates in two's complement. The bytes ff ff ff ff ff ff ff fe mean -2 and give 2. The most
  // negative value, 80 followed by zeros, maps to itself, which is 2^63 and fits because the type
  // is unsigned.
  return (v >> 63) != 0 ? ~v + 1 : v;
}

// The shortest big-endian form that DER reads as the same non-negative integer.
base::Bytes SerialBytes(uint64_t v) {
  // Starts with a zero byte so that a value with its top bit set does not read as negative.
  // Surplus zeros are then dropped: 1 becomes 01, 128 becomes 00 80, 0 keeps a single 00, and 2^63
  // needs all nine bytes.
  base::Bytes out{0};
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  while (out.size() > 1 && out[0] == 0 && (out[1] & 0x80) == 0) out.erase(out.begin());
  return out;
}

// A P-256 key pair whose scalar is the first stream value in [1, n).
base::Result<GeneratedCert> GenerateKeyPair(DeterministicReader& random) {
  const auto fail = [] {
    return std::unexpected(base::Error("ecdsa: cannot derive the P-256 key"));
  };
  EcGroup group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BnCtx ctx(BN_CTX_new());
  if (!group || !ctx) return fail();
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  // The certificate bytes stay empty here; GenerateCert fills them in after signing.
  GeneratedCert out{.der = {},
                    .d = base::Bytes(kScalarSize),
                    .x = base::Bytes(kScalarSize),
                    .y = base::Bytes(kScalarSize)};
  BigNum d;
  // Rejected values are replaced by the next 32 bytes of the stream, so the outcome stays
  // deterministic. Zero and values of n or more are no valid scalars; reducing them instead would
  // favour some keys. As n lies just below 2^256, a second round is very rare.
  for (;;) {
    if (auto ok = random.Read(out.d); !ok) return std::unexpected(ok.error());
    d.reset(BN_bin2bn(out.d.data(), static_cast<int>(out.d.size()), nullptr));
    if (!d) return fail();
    if (!BN_is_zero(d.get()) && BN_cmp(d.get(), order) < 0) break;
  }
  // The public point is the scalar times the generator, which is what EC_POINT_mul computes when
  // the other point is null. The coordinates are padded to 32 bytes on the left, since one with
  // leading zero bytes would otherwise come out shorter.
  EcPoint point(EC_POINT_new(group.get()));
  BigNum x(BN_new());
  BigNum y(BN_new());
  if (!point || !x || !y ||
      EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(group.get(), point.get(), x.get(), y.get(), ctx.get()) != 1 ||
      BN_bn2binpad(x.get(), out.x.data(), kScalarSize) != kScalarSize ||
      BN_bn2binpad(y.get(), out.y.data(), kScalarSize) != kScalarSize) {
    return fail();
  }
  return out;
}

base::Result<PrivKey> ImportPrivKey(const GeneratedCert& cert) {
  gnutls_privkey_t raw = nullptr;
  if (int rv = gnutls_privkey_init(&raw); rv < 0) return std::unexpected(GnutlsError("key", rv));
  // Owned from here on, so that a failed import frees the handle as well.
  PrivKey key(raw);
  const gnutls_datum_t x = Datum(cert.x), y = Datum(cert.y), d = Datum(cert.d);
  if (int rv = gnutls_privkey_import_ecc_raw(key.get(), GNUTLS_ECC_CURVE_SECP256R1, &x, &y, &d);
      rv < 0) {
    return std::unexpected(GnutlsError("key", rv));
  }
  return key;
}

// The certificate's own signature is made by RFC 6979 (a nonce that follows from key and
// message), so equal inputs give equal DER. GnuTLS passes no flags down to the signer of a
// certificate, so this key in between adds the one that asks for it.
int SignReproducibly(gnutls_privkey_t /*key*/, gnutls_sign_algorithm_t algo, void* userdata,
                     unsigned /*flags*/, const gnutls_datum_t* hash, gnutls_datum_t* signature) {
  // The userdata is the plainly imported key that does the signing. The flags passed in are
  // replaced by the one asking for a reproducible signature.
  return gnutls_privkey_sign_hash2(static_cast<gnutls_privkey_t>(userdata), algo,
                                   GNUTLS_PRIVKEY_FLAG_REPRODUCIBLE, hash, signature);
}

// Tells GnuTLS what the external key can do, since it cannot look inside it. The answers describe
// ECDSA on 256 bits with SHA-256, and other signature algorithms are refused with 0. An unknown
// question gets a negative error code.
int ReproducibleKeyInfo(gnutls_privkey_t /*key*/, unsigned flags, void* /*userdata*/) {
  if ((flags & GNUTLS_PRIVKEY_INFO_PK_ALGO) != 0) return GNUTLS_PK_ECDSA;
  if ((flags & GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS) != 0) return 256;
  if ((flags & GNUTLS_PRIVKEY_INFO_SIGN_ALGO) != 0) return GNUTLS_SIGN_ECDSA_SHA256;
  if ((flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO) != 0) {
    return GNUTLS_FLAGS_TO_SIGN_ALGO(flags) == GNUTLS_SIGN_ECDSA_SHA256 ? 1 : 0;
  }
  return GNUTLS_E_UNIMPLEMENTED_FEATURE;
}

base::Result<base::Bytes> SignCertificate(uint64_t serial, base::WallTime start, base::WallTime end,
                                          const GeneratedCert& pair) {
  auto signer = ImportPrivKey(pair);
  if (!signer) return std::unexpected(signer.error());
  gnutls_privkey_t ext_raw = nullptr;
  if (int rv = gnutls_privkey_init(&ext_raw); rv < 0) {
    return std::unexpected(GnutlsError("key", rv));
  }
  // Uses the signer by pointer, and with no deinit callback it does not free it. The signer is
  // declared earlier and is therefore destroyed later, as it must be.
  PrivKey reproducible(ext_raw);
  if (int rv =
          gnutls_privkey_import_ext4(reproducible.get(), signer->get(), nullptr, SignReproducibly,
                                     nullptr, nullptr, ReproducibleKeyInfo, 0);
      rv < 0) {
    return std::unexpected(GnutlsError("key", rv));
  }
  gnutls_pubkey_t pub_raw = nullptr;
  if (int rv = gnutls_pubkey_init(&pub_raw); rv < 0) {
    return std::unexpected(GnutlsError("public key", rv));
  }
  PubKey pub(pub_raw);
  const gnutls_datum_t x = Datum(pair.x), y = Datum(pair.y);
  if (int rv = gnutls_pubkey_import_ecc_raw(pub.get(), GNUTLS_ECC_CURVE_SECP256R1, &x, &y);
      rv < 0) {
    return std::unexpected(GnutlsError("public key", rv));
  }

  gnutls_x509_crt_t crt_raw = nullptr;
  if (int rv = gnutls_x509_crt_init(&crt_raw); rv < 0) {
    return std::unexpected(GnutlsError("certificate", rv));
  }
  tls::Certificate crt(crt_raw);
  const auto fail = [](const char* what, int rv) { return std::unexpected(GnutlsError(what, rv)); };
  const base::Bytes serial_bytes = SerialBytes(serial);
  // Version 3 is required for the extensions set further down.
  if (int rv = gnutls_x509_crt_set_version(crt.get(), 3); rv < 0) return fail("version", rv);
  if (int rv = gnutls_x509_crt_set_serial(crt.get(), serial_bytes.data(), serial_bytes.size());
      rv < 0) {
    return fail("serial number", rv);
  }
  // Certificate times have whole seconds, while the start time enters the seed in nanoseconds. Two
  // starts within one second can therefore show the same validity and still have different keys.
  if (int rv = gnutls_x509_crt_set_activation_time(crt.get(),
                                                   std::chrono::system_clock::to_time_t(start));
      rv < 0) {
    return fail("validity", rv);
  }
  if (int rv =
          gnutls_x509_crt_set_expiration_time(crt.get(), std::chrono::system_clock::to_time_t(end));
      rv < 0) {
    return fail("validity", rv);
  }
  // Marks the certificate as a CA; -1 means that no path length limit is written.
  if (int rv = gnutls_x509_crt_set_basic_constraints(crt.get(), 1, -1); rv < 0) {
    return fail("basic constraints", rv);
  }
  if (int rv = gnutls_x509_crt_set_key_usage(
          crt.get(), GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN);
      rv < 0) {
    return fail("key usage", rv);
  }
  for (const char* purpose : {GNUTLS_KP_TLS_WWW_CLIENT, GNUTLS_KP_TLS_WWW_SERVER}) {
    if (int rv = gnutls_x509_crt_set_key_purpose_oid(crt.get(), purpose, 0); rv < 0) {
      return fail("extended key usage", rv);
    }
  }
  if (int rv = gnutls_x509_crt_set_pubkey(crt.get(), pub.get()); rv < 0) return fail("key", rv);
  // The certificate is passed as its own issuer, which makes it self-signed. This has to come
  // last, because the signature covers all the fields set above.
  if (int rv = gnutls_x509_crt_privkey_sign(crt.get(), crt.get(), reproducible.get(),
                                            GNUTLS_DIG_SHA256, 0);
      rv < 0) {
    return fail("signing the certificate", rv);
  }
  return tls::CertificateDer(crt.get());
}

// The key handshakes sign with: imported plainly, so that each signature draws a fresh nonce.
base::Result<std::shared_ptr<gnutls_certificate_credentials_st>> Credentials(
    gnutls_x509_crt_t crt, const GeneratedCert& pair) {
  gnutls_x509_privkey_t key_raw = nullptr;
  if (int rv = gnutls_x509_privkey_init(&key_raw); rv < 0) {
    return std::unexpected(GnutlsError("key", rv));
  }
  X509Key key(key_raw);
  const gnutls_datum_t x = Datum(pair.x), y = Datum(pair.y), d = Datum(pair.d);
  if (int rv =
          gnutls_x509_privkey_import_ecc_raw(key.get(), GNUTLS_ECC_CURVE_SECP256R1, &x, &y, &d);
      rv < 0) {
    return std::unexpected(GnutlsError("key", rv));
  }
  gnutls_certificate_credentials_t creds_raw = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&creds_raw); rv < 0) {
    return std::unexpected(GnutlsError("credentials", rv));
  }
  // The credentials are shared because the TLS configuration holds on to them; the deleter frees
  // them with the last owner.
  std::shared_ptr<gnutls_certificate_credentials_st> creds(creds_raw,
                                                           gnutls_certificate_free_credentials);
  // A chain of one: the certificate is self-signed, so there is no issuer to send along.
  if (int rv = gnutls_certificate_set_x509_key(creds.get(), &crt, 1, key.get()); rv < 0) {
    return std::unexpected(GnutlsError("credentials", rv));
  }
  return creds;
}

}  // namespace

base::Result<GeneratedCert> GenerateCert(const crypto::PrivKey& key, base::WallTime start,
                                         base::WallTime end) {
  auto seed = key.Raw();
  if (!seed) return std::unexpected(seed.error());
  // The start time in nanoseconds, lowest byte first: one second after the epoch is 1000000000, or
  // 3b9aca00 in hex, and gives 00 ca 9a 3b 00 00 00 00. The end time is not part of it, so
  // changing just the end keeps serial and key but changes the certificate.
  std::array<uint8_t, 8> salt{};
  base::StoreLittleUint64(
      salt,
      static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count()));
  DeterministicReader random(*seed, salt);
  // The first 8 bytes of the stream. Reading them after the key, or reading a different number,
  // would change both the serial and the key for the same inputs.
  std::array<uint8_t, 8> serial{};
  if (auto ok = random.Read(serial); !ok) return std::unexpected(ok.error());
  auto pair = GenerateKeyPair(random);
  if (!pair) return std::unexpected(pair.error());
  auto der = SignCertificate(SerialNumber(serial), start, end, *pair);
  if (!der) return std::unexpected(der.error());
  pair->der = std::move(*der);
  return pair;
}

base::Result<std::shared_ptr<const CertConfig>> NewCertConfig(const crypto::PrivKey& key,
                                                              base::WallTime start,
                                                              base::WallTime end) {
  auto generated = GenerateCert(key, start, end);
  if (!generated) return std::unexpected(generated.error());
  // Parsed back from the finished DER, so the leaf, the hash and the stored bytes all describe the
  // same certificate.
  auto leaf = tls::ParseCertificate(generated->der);
  if (!leaf) return std::unexpected(leaf.error());
  auto creds = Credentials(leaf->get(), *generated);
  if (!creds) return std::unexpected(creds.error());
  std::shared_ptr<CertConfig> config(new CertConfig());
  config->tls_conf_.Certificates = std::move(*creds);
  config->tls_conf_.NextProtos = {"h3"};
  // The hash must be taken before the next line moves the bytes away.
  config->sha256_ = CertificateSha256(generated->der);
  config->der_ = std::move(generated->der);
  config->leaf_ = std::move(*leaf);
  config->start_ = start;
  config->end_ = end;
  // Returned as a pointer to const, so holders share one configuration that they cannot change
  // through it.
  return config;
}

}  // namespace p2p::webtransport
