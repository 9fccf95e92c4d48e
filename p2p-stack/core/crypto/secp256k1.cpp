/*
 * Signs and verifies ECDSA on secp256k1 with OpenSSL's number and point arithmetic, and converts
 * keys to and from bytes. Signing and verification both hash the message with SHA-256 and pass the
 * digest through DigestScalar, so they work on the same number z. A failing library call mostly
 * goes to ThrowOpenSsl inside a Guarded body, while malformed input comes back as an error value.
 * The curve constants are shared, but signing and verification each make their own BN_CTX, because
 * such a scratch context must not be used by two threads at once.
 */
#include "p2p-stack/core/crypto/secp256k1.h"

#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>

#include <array>

#include <fmt/format.h>

#include "p2p-stack/core/crypto/handle_panic.h"

namespace p2p::crypto {
namespace {

// The curve and its order, made once and only read afterwards (safe from any thread).
struct Curve {
  EC_GROUP* group;
  // Borrowed from `group`, so it must not be freed and lives only as long as the group does.
  const BIGNUM* n;
  // n is odd, so this is (n-1)/2, and for any s in [1, n-1] exactly one of s and n-s is at or
  // below it.
  BIGNUM* half_n;
};

const Curve& Secp256k1() {
  // A function-local static is built once even when threads race to it. Nothing frees its
  // contents, so keys used late in shutdown still find the curve.
  static const Curve curve = [] {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp256k1);
    if (group == nullptr) ThrowOpenSsl("secp256k1 curve");
    const BIGNUM* n = EC_GROUP_get0_order(group);
    BIGNUM* half = BN_dup(n);
    if (half == nullptr || BN_rshift1(half, half) != 1) ThrowOpenSsl("secp256k1 order");
    return Curve{group, n, half};
  }();
  return curve;
}

// Builds the curve during static initialization, so a library without it fails there and not at
// the first key.
[[maybe_unused]] const Curve& kCurveAtStart = Secp256k1();

OsslPtr<BIGNUM> NewBn() {
  OsslPtr<BIGNUM> bn(BN_new());
  if (!bn) ThrowOpenSsl("BN_new");
  return bn;
}

OsslPtr<BN_CTX> NewBnCtx() {
  OsslPtr<BN_CTX> ctx(BN_CTX_new());
  if (!ctx) ThrowOpenSsl("BN_CTX_new");
  return ctx;
}

// For OpenSSL calls that report success as exactly 1. Calls that return a pointer or a length need
// their own test.
void Check(int rc, const char* what) {
  if (rc != 1) ThrowOpenSsl(what);
}

// Pads on the left to a fixed width: the number 1 becomes 31 zero bytes and then 0x01. The nonce
// derivation hashes these octets, so dropping leading zeros would change the nonce.
std::array<uint8_t, 32> Bn32(const BIGNUM* bn) {
  std::array<uint8_t, 32> out{};
  if (BN_bn2binpad(bn, out.data(), 32) != 32) ThrowOpenSsl("scalar encoding");
  return out;
}

using Block = std::array<uint8_t, 32>;

Block Hmac(const Block& key, std::initializer_list<base::ByteSpan> parts) {
  base::Bytes message;
  for (base::ByteSpan part : parts) message.insert(message.end(), part.begin(), part.end());
  Block out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
           out.data(), &len) == nullptr) {
    ThrowOpenSsl("HMAC-SHA-256");
  }
  return out;
}

// The digest as a scalar: bits2int, reduced modulo n (256-bit digest, 256-bit order).
OsslPtr<BIGNUM> DigestScalar(const base::Bytes& digest, BN_CTX* ctx) {
  OsslPtr<BIGNUM> z = NewBn();
  if (BN_bin2bn(digest.data(), static_cast<int>(digest.size()), z.get()) == nullptr) {
    ThrowOpenSsl("digest scalar");
  }
  // n lies a little below 2^256, so a digest can reach or pass it: a digest equal to n + 5 becomes
  // 5.
  Check(BN_nnmod(z.get(), z.get(), Secp256k1().n, ctx), "digest scalar");
  return z;
}

base::Bytes EncodeSignature(OsslPtr<BIGNUM> r, OsslPtr<BIGNUM> s) {
  OsslPtr<ECDSA_SIG> sig(ECDSA_SIG_new());
  // On success the signature object owns both numbers, so they are released just below to prevent
  // a double free. On failure the two smart pointers still own them.
  if (!sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) ThrowOpenSsl("ECDSA_SIG");
  r.release();
  s.release();
  // The first call only measures the DER length. The second writes and advances the pointer it is
  // given, hence the separate `p`.
  const int n = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (n <= 0) ThrowOpenSsl("signature encoding");
  base::Bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_ECDSA_SIG(sig.get(), &p);
  return out;
}

}  // namespace

bool Secp256k1PublicKey::Equals(const Key& other) const {
  const auto* same = dynamic_cast<const Secp256k1PublicKey*>(&other);
  if (same == nullptr) return BasicEquals(*this, other);
  // Compares the points themselves, so two different internal coordinate forms of one point are
  // equal. Only a result of 0 means equal.
  return EC_POINT_cmp(Secp256k1().group, point_.get(), same->point_.get(), nullptr) == 0;
}

base::Result<base::Bytes> Secp256k1PublicKey::Raw() const {
  return Guarded("secp256k1 public key marshaling", [&]() -> base::Result<base::Bytes> {
    base::Bytes out(33);
    // Writes a prefix byte that tells the parity of y, then the 32-byte x. A return of 0 signals
    // failure and so differs from 33.
    if (EC_POINT_point2oct(Secp256k1().group, point_.get(), POINT_CONVERSION_COMPRESSED, out.data(),
                           out.size(), nullptr) != out.size()) {
      ThrowOpenSsl("secp256k1 point encoding");
    }
    return out;
  });
}

base::Result<bool> Secp256k1PublicKey::Verify(base::ByteSpan data, base::ByteSpan sig) const {
  return Guarded("secp256k1 signature verification", [&]() -> base::Result<bool> {
    const unsigned char* p = sig.data();
    OsslPtr<ECDSA_SIG> parsed(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
    // The parser moves `p` past what it consumed, so stopping short of the end means there are
    // bytes after the SEQUENCE.
    if (!parsed || p != sig.data() + sig.size()) {
      // Empties this thread's OpenSSL error queue, so a later failure is not reported with this
      // parse error.
      ERR_clear_error();
      return std::unexpected(base::Error("malformed secp256k1 signature: not one DER SEQUENCE"));
    }
    const Curve& curve = Secp256k1();
    const BIGNUM* r = ECDSA_SIG_get0_r(parsed.get());
    const BIGNUM* s = ECDSA_SIG_get0_s(parsed.get());
    // Both numbers must lie in [1, n-1]. Since n is prime, this also guarantees that the inverse
    // of s below exists.
    if (BN_is_zero(r) || BN_is_negative(r) || BN_cmp(r, curve.n) >= 0 || BN_is_zero(s) ||
        BN_is_negative(s) || BN_cmp(s, curve.n) >= 0) {
      return false;
    }
    OsslPtr<BN_CTX> ctx = NewBnCtx();
    OsslPtr<BIGNUM> z = DigestScalar(Sha256(data), ctx.get());
    OsslPtr<BIGNUM> w = NewBn(), u1 = NewBn(), u2 = NewBn(), x = NewBn();
    // With w = 1/s, u1 = z w and u2 = r w, the sum u1 G + u2 Q is the signer's nonce point: s = (z
    // + r d)/k gives k = u1 + u2 d for private scalar d and Q = d G.
    if (BN_mod_inverse(w.get(), s, curve.n, ctx.get()) == nullptr) ThrowOpenSsl("inverse");
    Check(BN_mod_mul(u1.get(), z.get(), w.get(), curve.n, ctx.get()), "u1");
    Check(BN_mod_mul(u2.get(), r, w.get(), curve.n, ctx.get()), "u2");
    OsslPtr<EC_POINT> point(EC_POINT_new(curve.group));
    if (!point) ThrowOpenSsl("EC_POINT_new");
    Check(EC_POINT_mul(curve.group, point.get(), u1.get(), point_.get(), u2.get(), ctx.get()),
          "EC_POINT_mul");
    // The point at infinity has no x to compare, so it must be ruled out before the coordinates
    // are read.
    if (EC_POINT_is_at_infinity(curve.group, point.get())) return false;
    Check(EC_POINT_get_affine_coordinates(curve.group, point.get(), x.get(), nullptr, ctx.get()),
          "affine coordinates");
    // x is a field element and the field prime is larger than n, while r was already reduced when
    // signing. Without this step a rare valid signature would fail.
    Check(BN_nnmod(x.get(), x.get(), curve.n, ctx.get()), "x mod n");
    return BN_cmp(x.get(), r) == 0;
  });
}

Secp256k1PrivateKey::Secp256k1PrivateKey(OsslPtr<BIGNUM> key) : key_(std::move(key)) {
  // Set before the first multiplication, so that OpenSSL picks its constant-time routines for the
  // secret scalar.
  BN_set_flags(key_.get(), BN_FLG_CONSTTIME);
  const Curve& curve = Secp256k1();
  OsslPtr<EC_POINT> point(EC_POINT_new(curve.group));
  OsslPtr<BN_CTX> ctx = NewBnCtx();
  if (!point) ThrowOpenSsl("EC_POINT_new");
  // The scalar in third place multiplies the generator; the two nulls mean that no second point is
  // added.
  Check(EC_POINT_mul(curve.group, point.get(), key_.get(), nullptr, nullptr, ctx.get()),
        "public point");
  public_ = std::make_shared<Secp256k1PublicKey>(std::move(point));
}

bool Secp256k1PrivateKey::Equals(const Key& other) const {
  const auto* same = dynamic_cast<const Secp256k1PrivateKey*>(&other);
  if (same == nullptr) return BasicEquals(*this, other);
  // Each scalar in [1, n-1] has its own public point, so equal points mean equal private keys.
  return public_->Equals(*same->public_);
}

base::Result<base::Bytes> Secp256k1PrivateKey::Raw() const {
  base::Bytes raw(kSecp256k1PrivateKeySize);
  // Padding keeps a scalar with leading zero bytes at 32 bytes, the only length
  // UnmarshalSecp256k1PrivateKey accepts. There is no Guarded wrapper here, so the failure is
  // returned and not thrown.
  if (BN_bn2binpad(key_.get(), raw.data(), static_cast<int>(raw.size())) != 32) {
    return std::unexpected(base::Error(fmt::format("secp256k1 scalar: {}", OpenSslError())));
  }
  return raw;
}

base::Result<base::Bytes> Secp256k1PrivateKey::Sign(base::ByteSpan data) const {
  return Guarded("secp256k1 signing", [&]() -> base::Result<base::Bytes> {
    const Curve& curve = Secp256k1();
    OsslPtr<BN_CTX> ctx = NewBnCtx();
    OsslPtr<BIGNUM> z = DigestScalar(Sha256(data), ctx.get());
    const Block x = Bn32(key_.get());
    const Block z_octets = Bn32(z.get());
    // RFC 6979 section 3.2 with HMAC-SHA-256 and a 256-bit order.
    Block v;
    v.fill(0x01);
    Block k{};
    const uint8_t zero = 0x00, one = 0x01;
    // The 0x00 and 0x01 bytes keep the two seeding rounds apart. Order matters: each new v is
    // computed with the k just made, and any change here yields different signatures for the same
    // key and message.
    k = Hmac(k, {v, {&zero, 1}, x, z_octets});
    v = Hmac(k, {v});
    k = Hmac(k, {v, {&one, 1}, x, z_octets});
    v = Hmac(k, {v});
    OsslPtr<BIGNUM> nonce = NewBn(), r = NewBn(), s = NewBn(), inv = NewBn();
    BN_set_flags(nonce.get(), BN_FLG_CONSTTIME);
    OsslPtr<EC_POINT> point(EC_POINT_new(curve.group));
    if (!point) ThrowOpenSsl("EC_POINT_new");
    while (true) {
      v = Hmac(k, {v});
      if (BN_bin2bn(v.data(), 32, nonce.get()) == nullptr) ThrowOpenSsl("nonce");
      // A candidate outside [1, n-1] is discarded and not reduced, since reduction would make
      // small nonces more likely.
      if (!BN_is_zero(nonce.get()) && BN_cmp(nonce.get(), curve.n) < 0) {
        Check(EC_POINT_mul(curve.group, point.get(), nonce.get(), nullptr, nullptr, ctx.get()),
              "nonce point");
        Check(
            EC_POINT_get_affine_coordinates(curve.group, point.get(), r.get(), nullptr, ctx.get()),
            "nonce point");
        Check(BN_nnmod(r.get(), r.get(), curve.n, ctx.get()), "r");
        // s = k^-1 (z + r x) mod n
        Check(BN_mod_mul(s.get(), r.get(), key_.get(), curve.n, ctx.get()), "r x");
        Check(BN_mod_add(s.get(), s.get(), z.get(), curve.n, ctx.get()), "z + r x");
        if (BN_mod_inverse(inv.get(), nonce.get(), curve.n, ctx.get()) == nullptr) {
          ThrowOpenSsl("nonce inverse");
        }
        Check(BN_mod_mul(s.get(), s.get(), inv.get(), curve.n, ctx.get()), "s");
        // A zero r or s cannot be verified, so such a nonce is dropped like one out of range.
        if (!BN_is_zero(r.get()) && !BN_is_zero(s.get())) break;
      }
      // Moves the generator on after a rejected candidate, so the next pass tries a fresh value.
      k = Hmac(k, {v, {&zero, 1}});
      v = Hmac(k, {v});
    }
    // Of the two valid S values, only the lower one is accepted everywhere.
    if (BN_cmp(s.get(), curve.half_n) > 0) Check(BN_sub(s.get(), curve.n, s.get()), "low S");
    return EncodeSignature(std::move(r), std::move(s));
  });
}

base::Result<PubKeyPtr> UnmarshalSecp256k1PublicKey(base::ByteSpan raw) {
  return Guarded("secp256k1 public-key unmarshal", [&]() -> base::Result<PubKeyPtr> {
    // Length and prefix must agree before OpenSSL sees the bytes. This shuts out the one-byte
    // encoding of infinity and the hybrid forms, which its decoder would take.
    const bool compressed = raw.size() == 33 && (raw[0] == 0x02 || raw[0] == 0x03);
    const bool uncompressed = raw.size() == 65 && raw[0] == 0x04;
    if (!compressed && !uncompressed) {
      return std::unexpected(
          base::Error(fmt::format("malformed secp256k1 public key: {} bytes starting {:#04x}",
                                  raw.size(), raw.empty() ? 0 : raw[0])));
    }
    const Curve& curve = Secp256k1();
    OsslPtr<EC_POINT> point(EC_POINT_new(curve.group));
    if (!point) ThrowOpenSsl("EC_POINT_new");
    // Decoding fails for an uncompressed pair off the curve and for a compressed x that has no
    // matching y.
    if (EC_POINT_oct2point(curve.group, point.get(), raw.data(), raw.size(), nullptr) != 1) {
      ERR_clear_error();
      return std::unexpected(base::Error("invalid secp256k1 public key: not a point on the curve"));
    }
    return std::make_shared<Secp256k1PublicKey>(std::move(point));
  });
}

base::Result<PrivKeyPtr> UnmarshalSecp256k1PrivateKey(base::ByteSpan raw) {
  if (raw.size() != kSecp256k1PrivateKeySize) {
    return std::unexpected(base::Error(
        fmt::format("expected secp256k1 data size to be {}", kSecp256k1PrivateKeySize)));
  }
  return Guarded("secp256k1 private-key unmarshal", [&]() -> base::Result<PrivKeyPtr> {
    OsslPtr<BIGNUM> key = NewBn();
    if (BN_bin2bn(raw.data(), static_cast<int>(raw.size()), key.get()) == nullptr) {
      ThrowOpenSsl("secp256k1 scalar");
    }
    // Zero has no public point and values from n up name the same key as a smaller one.
    if (BN_is_zero(key.get()) || BN_cmp(key.get(), Secp256k1().n) >= 0) {
      return std::unexpected(base::Error("invalid secp256k1 private key: scalar out of range"));
    }
    // The range check above establishes the constructor's precondition.
    return std::make_shared<Secp256k1PrivateKey>(std::move(key));
  });
}

}  // namespace p2p::crypto
