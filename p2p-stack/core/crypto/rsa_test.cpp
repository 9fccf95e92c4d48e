#include "p2p-stack/core/crypto/rsa.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "p2p-stack/core/crypto/ecdsa.h"
#include "p2p-stack/multiformats/testing/test_files.h"

namespace p2p::crypto {
namespace {

namespace mt = p2p::multiformats::testing;

struct ParamBldDeleter {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

// An RSA key from its numbers. Only the size matters for the limit checks, so the modulus is
// simply 2^(bits-1) + 1; with `private_parts` the record also carries (meaningless) private
// values so it can be written as PKCS #1.
OsslPtr<EVP_PKEY> KeyFromNumbers(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d = nullptr,
                                 const BIGNUM* p = nullptr, const BIGNUM* q = nullptr) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e);
  if (d) {
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q);
    for (const char* crt : {OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                            OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
      OSSL_PARAM_BLD_push_BN(bld.get(), crt, BN_value_one());
    }
  }
  std::unique_ptr<OSSL_PARAM, ParamBldDeleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
  OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  EXPECT_EQ(
      EVP_PKEY_fromdata(ctx.get(), &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()),
      1);
  return OsslPtr<EVP_PKEY>(key);
}

OsslPtr<BIGNUM> ModulusOfBits(int bits) {
  OsslPtr<BIGNUM> n(BN_new());
  BN_set_bit(n.get(), bits - 1);
  BN_set_bit(n.get(), 0);
  return n;
}

OsslPtr<BIGNUM> Bn(unsigned long v) {
  OsslPtr<BIGNUM> bn(BN_new());
  BN_set_word(bn.get(), v);
  return bn;
}

base::Bytes PublicOfBits(int bits) {
  return *PublicDer(KeyFromNumbers(ModulusOfBits(bits).get(), Bn(65537).get()).get());
}

base::Bytes PrivateOfBits(int bits) {
  return *PrivateDer(KeyFromNumbers(ModulusOfBits(bits).get(), Bn(65537).get(), Bn(3).get(),
                                    Bn(5).get(), Bn(7).get())
                         .get());
}

TEST(RsaTest, ModulusSizeLimits) {
  ASSERT_EQ(std::getenv("LIBP2P_ALLOW_WEAK_RSA_KEYS"), nullptr) << "run without the override";
  EXPECT_EQ(MinRsaKeyBits(), 2048);
  struct Case {
    int bits;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {512, "rsa keys must be >= 2048 bits to be useful"},
      {2047, "rsa keys must be >= 2048 bits to be useful"},
      {2048, nullptr},
      {8192, nullptr},
      {8193, "rsa keys must be <= 8192 bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    auto pub = UnmarshalRsaPublicKey(PublicOfBits(c.bits));
    EXPECT_EQ(pub.has_value(), c.error == nullptr);
    if (c.error) {
      EXPECT_EQ(pub.error().Message(), c.error);
    }
  }
  // Private keys meet the same limits before their parts are checked.
  EXPECT_EQ(UnmarshalRsaPrivateKey(PrivateOfBits(2047)).error().Message(),
            "rsa keys must be >= 2048 bits to be useful");
  EXPECT_EQ(UnmarshalRsaPrivateKey(PrivateOfBits(8193)).error().Message(),
            "rsa keys must be <= 8192 bits");
  // Parts that do not belong together are refused rather than used to sign.
  EXPECT_NE(
      UnmarshalRsaPrivateKey(PrivateOfBits(2048)).error().Message().find("invalid rsa private key"),
      std::string::npos);
}

// Runs in the child process: exit code 0 when a 512-bit key is usable there.
int WeakKeyChecks() {
  if (MinRsaKeyBits() != 512) return 2;
  auto too_weak = UnmarshalRsaPublicKey(PublicOfBits(511));
  if (too_weak || too_weak.error().Message() != "rsa keys must be >= 512 bits to be useful") {
    return 3;
  }
  OsslPtr<EVP_PKEY> weak(EVP_RSA_gen(512));
  auto priv = UnmarshalRsaPrivateKey(*PrivateDer(weak.get()));
  if (!priv) return 4;
  const base::Bytes msg = {1, 2, 3};
  auto sig = (*priv)->Sign(msg);
  if (!sig || !(*priv)->GetPublic()->Verify(msg, *sig).value_or(false)) return 5;
  return 0;
}

// The override is read once at start, so it is tried in a fresh process that inherits it.
TEST(RsaTest, WeakKeysAreAcceptedWhenAllowedAtStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("LIBP2P_ALLOW_WEAK_RSA_KEYS", "", 1);
  EXPECT_EXIT(std::_Exit(WeakKeyChecks()), ::testing::ExitedWithCode(0), "");
  ::unsetenv("LIBP2P_ALLOW_WEAK_RSA_KEYS");
  // This process keeps the limits it started with.
  EXPECT_EQ(MinRsaKeyBits(), 2048);
}

TEST(RsaTest, KeysOfOtherAlgorithmsAreRefused) {
  const auto vectors =
      nlohmann::json::parse(mt::ReadTestFile(mt::TestDataPath(__FILE__, "libp2p-peer-ids.json")));
  auto ecdsa_pb = mt::FromHex(vectors["keys"][0]["public_key_protobuf"].get<std::string>());
  auto rsa_pb = mt::FromHex(vectors["keys"][3]["public_key_protobuf"].get<std::string>());
  // Skip the protobuf headers (type, tag, and a 1- or 2-byte length) to reach the PKIX bytes.
  const base::ByteSpan ecdsa_pkix = base::ByteSpan(ecdsa_pb).subspan(4);
  const base::ByteSpan rsa_pkix = base::ByteSpan(rsa_pb).subspan(5);
  EXPECT_EQ(UnmarshalRsaPublicKey(ecdsa_pkix).error().Message(), "not actually an rsa public key");
  EXPECT_EQ(UnmarshalECDSAPublicKey(rsa_pkix).error().Message(), "not an ecdsa public key");
  EXPECT_TRUE(UnmarshalRsaPublicKey(rsa_pkix).has_value());
}

TEST(RsaTest, PrivateKeysCompareByTheirPublicHalf) {
  const auto vectors =
      nlohmann::json::parse(mt::ReadTestFile(mt::TestDataPath(__FILE__, "libp2p-peer-ids.json")));
  const base::Bytes priv_pb =
      mt::FromHex(vectors["keys"][3]["private_key_protobuf"].get<std::string>());
  const base::ByteSpan pkcs1 = base::ByteSpan(priv_pb).subspan(5);
  const unsigned char* der = pkcs1.data();
  OsslPtr<EVP_PKEY> key(
      d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &der, static_cast<long>(pkcs1.size())));
  ASSERT_TRUE(key);
  auto get = [&](const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key.get(), name, &bn);
    return OsslPtr<BIGNUM>(bn);
  };
  auto n = get(OSSL_PKEY_PARAM_RSA_N), e = get(OSSL_PKEY_PARAM_RSA_E);
  auto d = get(OSSL_PKEY_PARAM_RSA_D), p = get(OSSL_PKEY_PARAM_RSA_FACTOR1),
       q = get(OSSL_PKEY_PARAM_RSA_FACTOR2);
  // d + (p-1)(q-1) is another private exponent of the same public key, with other bytes.
  OsslPtr<BIGNUM> phi(BN_new()), p1(BN_dup(p.get())), q1(BN_dup(q.get())), d2(BN_new());
  OsslPtr<BN_CTX> ctx(BN_CTX_new());
  BN_sub_word(p1.get(), 1);
  BN_sub_word(q1.get(), 1);
  BN_mul(phi.get(), p1.get(), q1.get(), ctx.get());
  BN_add(d2.get(), d.get(), phi.get());
  RsaPrivateKey a(KeyFromNumbers(n.get(), e.get(), d.get(), p.get(), q.get()));
  RsaPrivateKey b(KeyFromNumbers(n.get(), e.get(), d2.get(), p.get(), q.get()));
  ASSERT_NE(*a.Raw(), *b.Raw());
  EXPECT_TRUE(a.Equals(b));
  auto original = UnmarshalRsaPrivateKey(pkcs1);
  ASSERT_TRUE(original.has_value()) << original.error().Message();
  EXPECT_TRUE((*original)->Equals(a));
  RsaPrivateKey other(
      KeyFromNumbers(ModulusOfBits(4096).get(), e.get(), d.get(), p.get(), q.get()));
  EXPECT_FALSE(a.Equals(other));
  EXPECT_FALSE(a.GetPublic()->Equals(*other.GetPublic()));

  // PKCS #1 v1.5 signatures are deterministic.
  const base::Bytes msg = {'m'};
  EXPECT_EQ(*(*original)->Sign(msg), *(*original)->Sign(msg));
}

}  // namespace
}  // namespace p2p::crypto
