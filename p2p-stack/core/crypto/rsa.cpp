/*
 * Implements RSA identity keys on top of OpenSSL's EVP_PKEY. Raw bytes enter through the two
 * unmarshal functions, which parse the DER, check the modulus size and, for private keys, check
 * that the numbers fit together before a key object is built. The size limits are process-wide and
 * settled once. Operations on finished keys run inside Guarded, because the helpers beneath them
 * can throw, and equality between RSA keys of the same class looks at modulus and public exponent
 * only.
 */
#include "p2p-stack/core/crypto/rsa.h"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <cstdlib>

#include <fmt/format.h>

#include "p2p-stack/core/crypto/handle_panic.h"

namespace p2p::crypto {
namespace {

// The error texts are built once with the limits, so the minimum they quote is the one in force.
struct RsaLimits {
  int min_bits;
  base::Error too_small;
  base::Error too_big;
};

RsaLimits ReadLimits() {
  // Only the presence of the variable counts: set to an empty string or to "0", it still lowers
  // the minimum to 512.
  const int min_bits = std::getenv("LIBP2P_ALLOW_WEAK_RSA_KEYS") != nullptr ? 512 : 2048;
  return RsaLimits{
      .min_bits = min_bits,
      .too_small = base::Error(fmt::format("rsa keys must be >= {} bits to be useful", min_bits)),
      .too_big = base::Error(fmt::format("rsa keys must be <= {} bits", kMaxRsaKeyBits)),
  };
}

const RsaLimits& Limits() {
  // The object is never destroyed, so keys can still be checked while other statics are being torn
  // down at exit. Being a function-local static, it is also ready for any initialiser that runs
  // before kLimitsAtStart.
  static const RsaLimits& limits = *new RsaLimits(ReadLimits());
  return limits;
}

// Read before main, so a later change of the environment has no effect.
[[maybe_unused]] const RsaLimits& kLimitsAtStart = Limits();

// Both bounds are inclusive: by default 2047 bits is refused, 2048 and 8192 pass, and 8193 is
// refused.
base::Result<void> CheckSize(EVP_PKEY* key) {
  const int bits = EVP_PKEY_get_bits(key);
  if (bits < Limits().min_bits) return std::unexpected(Limits().too_small);
  if (bits > kMaxRsaKeyBits) return std::unexpected(Limits().too_big);
  return {};
}

// Because bn starts as null, OpenSSL allocates the number and the caller owns the copy. A part the
// key does not have, such as the private exponent of a public key, gives null.
OsslPtr<BIGNUM> Param(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return nullptr;
  return OsslPtr<BIGNUM>(bn);
}

// Equal moduli and equal public exponents.
bool SamePublicHalf(EVP_PKEY* a, EVP_PKEY* b) {
  auto na = Param(a, OSSL_PKEY_PARAM_RSA_N), nb = Param(b, OSSL_PKEY_PARAM_RSA_N);
  auto ea = Param(a, OSSL_PKEY_PARAM_RSA_E), eb = Param(b, OSSL_PKEY_PARAM_RSA_E);
  // A number that cannot be read makes the keys unequal; two missing values do not count as a
  // match.
  return na && nb && ea && eb && BN_cmp(na.get(), nb.get()) == 0 && BN_cmp(ea.get(), eb.get()) == 0;
}

// n = p q and e d = 1 modulo p-1 and q-1: parts that do not belong together would sign with a
// key nobody can verify against. No primality test: that costs far more and protects nothing
// the two identities do not.
bool PartsBelongTogether(EVP_PKEY* key) {
  // Example: p = 5, q = 11, n = 55, e = 3, d = 27. The product matches n, and e d = 81 leaves 1
  // modulo both 4 and 10. d = 67 passes too, since 201 also leaves 1 both times: several private
  // exponents can serve one public key.
  auto n = Param(key, OSSL_PKEY_PARAM_RSA_N), e = Param(key, OSSL_PKEY_PARAM_RSA_E);
  auto d = Param(key, OSSL_PKEY_PARAM_RSA_D), p = Param(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
  auto q = Param(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
  OsslPtr<BN_CTX> ctx(BN_CTX_new());
  OsslPtr<BIGNUM> product(BN_new()), ed(BN_new()), rem(BN_new()), minus1(BN_new());
  if (!n || !e || !d || !p || !q || !ctx || !product || !ed || !rem || !minus1) {
    // Failed reads may have queued errors; left there, they would turn up in the text of a later,
    // unrelated failure.
    ERR_clear_error();
    return false;
  }
  // Factors must exceed 1 before anything else is tried: p = 1 with q = n would satisfy the
  // product, and p - 1 = 0 cannot be a modulus in the loop below.
  if (BN_cmp(p.get(), BN_value_one()) <= 0 || BN_cmp(q.get(), BN_value_one()) <= 0 ||
      BN_mul(product.get(), p.get(), q.get(), ctx.get()) != 1 ||
      BN_cmp(product.get(), n.get()) != 0 || BN_mul(ed.get(), e.get(), d.get(), ctx.get()) != 1) {
    return false;
  }
  for (const BIGNUM* prime : {p.get(), q.get()}) {
    if (BN_sub(minus1.get(), prime, BN_value_one()) != 1 ||
        BN_mod(rem.get(), ed.get(), minus1.get(), ctx.get()) != 1 || !BN_is_one(rem.get())) {
      return false;
    }
  }
  return true;
}

}  // namespace

int MinRsaKeyBits() { return Limits().min_bits; }

// Two RsaPublicKey objects are compared by their numbers. Any other class goes to BasicEquals,
// which looks at type and raw form, so the argument can be any Key.
bool RsaPublicKey::Equals(const Key& other) const {
  const auto* same = dynamic_cast<const RsaPublicKey*>(&other);
  if (same == nullptr) return BasicEquals(*this, other);
  return SamePublicHalf(k_.get(), same->k_.get());
}

base::Result<base::Bytes> RsaPublicKey::Raw() const {
  return Guarded("RSA public-key marshaling",
                 [&]() -> base::Result<base::Bytes> { return PublicDer(k_.get()); });
}

base::Result<bool> RsaPublicKey::Verify(base::ByteSpan data, base::ByteSpan sig) const {
  return Guarded("RSA signature verification", [&]() -> base::Result<bool> {
    OsslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, k_.get()) != 1) {
      // A failed setup says nothing about the signature, so it is thrown and kept apart from the
      // "verification error" below.
      ThrowOpenSsl("RSA verification setup");
    }
    // Only 1 means a match. Zero and negative results, for instance for a signature of the wrong
    // length, end in the same error.
    if (EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1) {
      return true;
    }
    ERR_clear_error();  // the queue holds why it did not match; the answer is the same
    return std::unexpected(base::Error("rsa: verification error"));
  });
}

// sk_ is declared before public_ and therefore initialised first; the public half must be taken
// from sk_, as the parameter is already moved from. PublicHalf returns a separate EVP_PKEY, so the
// result of GetPublic can outlive this key.
RsaPrivateKey::RsaPrivateKey(OsslPtr<EVP_PKEY> sk)
    : sk_(std::move(sk)), public_(std::make_shared<RsaPublicKey>(PublicHalf(sk_.get()))) {}

bool RsaPrivateKey::Equals(const Key& other) const {
  const auto* same = dynamic_cast<const RsaPrivateKey*>(&other);
  if (same == nullptr) return BasicEquals(*this, other);
  return SamePublicHalf(sk_.get(), same->sk_.get());
}

base::Result<base::Bytes> RsaPrivateKey::Raw() const {
  return Guarded("RSA private-key marshaling",
                 [&]() -> base::Result<base::Bytes> { return PrivateDer(sk_.get()); });
}

base::Result<base::Bytes> RsaPrivateKey::Sign(base::ByteSpan data) const {
  return Guarded("RSA signing", [&]() -> base::Result<base::Bytes> {
    // No padding is chosen here or in Verify. Both depend on OpenSSL's default for RSA, PKCS #1
    // v1.5, so a change on one side must be made on the other.
    return SignSha256(sk_.get(), data, "RSA signing");
  });
}

base::Result<PubKeyPtr> UnmarshalRsaPublicKey(base::ByteSpan raw) {
  return Guarded("RSA public-key unmarshaling", [&]() -> base::Result<PubKeyPtr> {
    auto key = ParsePublicDer(raw, EVP_PKEY_RSA, "not actually an rsa public key");
    if (!key) return std::unexpected(std::move(key).error());
    // The constructor does not check the size, so this is where a public key outside the limits is
    // stopped.
    if (auto ok = CheckSize(key->get()); !ok) return std::unexpected(std::move(ok).error());
    return std::make_shared<RsaPublicKey>(std::move(*key));
  });
}

base::Result<PrivKeyPtr> UnmarshalRsaPrivateKey(base::ByteSpan raw) {
  return Guarded("RSA private-key unmarshaling", [&]() -> base::Result<PrivKeyPtr> {
    auto key = ParsePrivateDer(raw, EVP_PKEY_RSA, "PKCS #1");
    if (!key) return std::unexpected(std::move(key).error());
    if (auto ok = CheckSize(key->get()); !ok) return std::unexpected(std::move(ok).error());
    // Comes after the size check, which caps the modulus at 8192 bits and settles out-of-range
    // keys before any of this arithmetic.
    if (!PartsBelongTogether(key->get())) {
      return std::unexpected(
          base::Error("invalid rsa private key: its parts do not belong together"));
    }
    // The constructor derives the public half and may throw UnexpectedFailure, so it has to stay
    // inside the guarded lambda.
    return std::make_shared<RsaPrivateKey>(std::move(*key));
  });
}

}  // namespace p2p::crypto
