/*
 * Implements ECDSA keys on top of OpenSSL's EVP_PKEY. Both unmarshal functions parse DER, pass the
 * result through UseNamedCurve and only then wrap it in a key object, so the curve check and the
 * point format are settled before the key is used. Bad input comes back as an error value, while a
 * library failure that input should not cause is thrown and turned into an error by Guarded.
 */
#include "p2p-stack/core/crypto/ecdsa.h"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <fmt/format.h>

#include "p2p-stack/core/crypto/handle_panic.h"

namespace p2p::crypto {
namespace {

// Only named curves: explicit curve parameters let the sender pick a weak group. Encodings
// come out with uncompressed points whatever form they were read in, so one key always has
// one serialisation (and one peer ID).
base::Result<void> UseNamedCurve(EVP_PKEY* key) {
  char name[64];
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) !=
      1) {
    // The failure is reported in our own words, so OpenSSL's entries are dropped; left on the
    // thread's queue, they could be taken for the reason of a later failure.
    ERR_clear_error();
    return std::unexpected(base::Error("unsupported elliptic curve: not a named curve"));
  }
  if (EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     "uncompressed") != 1) {
    ThrowOpenSsl("EC point format");
  }
  return {};
}

}  // namespace

// The point form is a setting on the key itself, made by UseNamedCurve. A key handed straight to
// the constructor keeps the setting it came with.
base::Result<base::Bytes> ECDSAPublicKey::Raw() const { return PublicDer(pub_.get()); }

base::Result<bool> ECDSAPublicKey::Verify(base::ByteSpan data, base::ByteSpan sig) const {
  return Guarded("ECDSA signature verification", [&]() -> base::Result<bool> {
    const unsigned char* p = sig.data();
    OsslPtr<ECDSA_SIG> parsed(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
    if (!parsed) {
      return std::unexpected(
          base::Error(fmt::format("failed to parse ECDSA signature: {}", OpenSslError())));
    }
    // Verify the re-encoded SEQUENCE alone, which leaves out whatever followed it.
    unsigned char* der = nullptr;
    // With der null, i2d_ECDSA_SIG allocates the buffer, which must go back through OPENSSL_free.
    // A 70-byte signature with one stray byte arrives as 71 bytes and is verified as 70.
    const int der_len = i2d_ECDSA_SIG(parsed.get(), &der);
    if (der_len <= 0) ThrowOpenSsl("ECDSA signature encoding");
    const base::Bytes digest = Sha256(data);
    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pub_.get(), nullptr));
    // 1 is a match, 0 a mismatch and a negative value a failure. A missing context or a failed
    // init is folded into -1 instead of throwing here, so that der is freed first.
    const int rc = ctx && EVP_PKEY_verify_init(ctx.get()) == 1
                       ? EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(der_len),
                                         digest.data(), digest.size())
                       : -1;
    OPENSSL_free(der);
    if (rc < 0) ThrowOpenSsl("ECDSA verification");
    ERR_clear_error();  // a mismatch leaves its reason queued
    return rc == 1;
  });
}

// The public half is split off from priv_, so priv_ must stay declared before public_: members are
// initialised in the order of their declaration.
ECDSAPrivateKey::ECDSAPrivateKey(OsslPtr<EVP_PKEY> priv)
    : priv_(std::move(priv)), public_(std::make_shared<ECDSAPublicKey>(PublicHalf(priv_.get()))) {}

base::Result<base::Bytes> ECDSAPrivateKey::Raw() const {
  return Guarded("ECDSA private-key marshal",
                 [&]() -> base::Result<base::Bytes> { return PrivateDer(priv_.get()); });
}

base::Result<base::Bytes> ECDSAPrivateKey::Sign(base::ByteSpan data) const {
  return Guarded("ECDSA signing", [&]() -> base::Result<base::Bytes> {
    return SignSha256(priv_.get(), data, "ECDSA signing");
  });
}

base::Result<PubKeyPtr> UnmarshalECDSAPublicKey(base::ByteSpan raw) {
  return Guarded("ECDSA public-key unmarshal", [&]() -> base::Result<PubKeyPtr> {
    auto key = ParsePublicDer(raw, EVP_PKEY_EC, "not an ecdsa public key");
    if (!key) return std::unexpected(std::move(key).error());
    if (auto ok = UseNamedCurve(key->get()); !ok) return std::unexpected(std::move(ok).error());
    return std::make_shared<ECDSAPublicKey>(std::move(*key));
  });
}

base::Result<PrivKeyPtr> UnmarshalECDSAPrivateKey(base::ByteSpan raw) {
  return Guarded("ECDSA private-key unmarshal", [&]() -> base::Result<PrivKeyPtr> {
    auto key = ParsePrivateDer(raw, EVP_PKEY_EC, "SEC 1");
    if (!key) return std::unexpected(std::move(key).error());
    // Comes before the constructor, so a key on an unnamed curve is refused before its public half
    // is split off.
    if (auto ok = UseNamedCurve(key->get()); !ok) return std::unexpected(std::move(ok).error());
    return std::make_shared<ECDSAPrivateKey>(std::move(*key));
  });
}

}  // namespace p2p::crypto
