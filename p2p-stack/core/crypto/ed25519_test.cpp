#include "p2p-stack/core/crypto/ed25519.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "p2p-stack/core/crypto/testing/small_order_keys.h"
#include "p2p-stack/multiformats/testing/test_files.h"

namespace p2p::crypto {
namespace {

namespace mt = p2p::multiformats::testing;

// A random source that hands out one fixed seed.
RandomSource FixedSeed(base::Bytes seed) {
  return [seed](std::span<uint8_t> out) -> base::Result<void> {
    std::copy_n(seed.begin(), out.size(), out.begin());
    return {};
  };
}

TEST(Ed25519Test, PublishedVectorsSignAndVerify) {
  const auto vectors =
      nlohmann::json::parse(mt::ReadTestFile(mt::TestDataPath(__FILE__, "rfc8032-ed25519.json")));
  for (const auto& v : vectors["vectors"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    auto pair = GenerateEd25519Key(FixedSeed(mt::FromHex(v["secret_key"].get<std::string>())));
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(mt::ToHex(*pair->pub->Raw()), v["public_key"].get<std::string>());
    const base::Bytes message = mt::FromHex(v["message"].get<std::string>());
    auto sig = pair->priv->Sign(message);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(mt::ToHex(*sig), v["signature"].get<std::string>());
    EXPECT_TRUE(*pair->pub->Verify(message, *sig));
    // A flipped bit or a cut signature is false, not an error.
    base::Bytes bad = *sig;
    bad[10] ^= 1;
    EXPECT_FALSE(*pair->pub->Verify(message, bad));
    EXPECT_FALSE(*pair->pub->Verify(message, base::ByteSpan(*sig).first(63)));
  }
}

// A forger's key: it parses (peer IDs embed keys), but no signature verifies under it.
TEST(Ed25519Test, SmallOrderKeysVerifyNothing) {
  const base::Bytes sig = testing::SignatureForAnyMessage();
  for (const testing::SmallOrderKey& key : testing::SmallOrderKeys()) {
    SCOPED_TRACE(key.name);
    auto pub = UnmarshalEd25519PublicKey(key.raw);
    ASSERT_TRUE(pub.has_value()) << pub.error().Message();
    int verified = 0;
    for (uint8_t i = 0; i < 64; ++i) {
      auto ok = (*pub)->Verify(base::Bytes{'m', 's', 'g', i}, sig);
      ASSERT_TRUE(ok.has_value()) << ok.error().Message();
      verified += *ok ? 1 : 0;
    }
    EXPECT_EQ(verified, 0);
  }
}

// Where a key stands for a peer, in its serialised form, a forger's key is refused outright, and
// an honest one still passes.
TEST(Ed25519Test, SmallOrderIdentityKeysAreRefused) {
  for (const testing::SmallOrderKey& key : testing::SmallOrderKeys()) {
    SCOPED_TRACE(key.name);
    auto marshalled = MarshalPublicKey(Ed25519PublicKey(key.raw));
    ASSERT_TRUE(marshalled.has_value());
    auto got = UnmarshalPublicKey(*marshalled);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(),
              "ed25519 public key refused: of small order, not on the curve or not canonical");
  }
  auto pair = GenerateEd25519Key(SecureRandom);
  ASSERT_TRUE(pair.has_value());
  auto honest = UnmarshalPublicKey(*MarshalPublicKey(*pair->pub));
  ASSERT_TRUE(honest.has_value()) << honest.error().Message();
  EXPECT_TRUE((*honest)->Equals(*pair->pub));
}

// S and S + L satisfy the same equation; only the reduced form is a signature.
TEST(Ed25519Test, SignatureWithUnreducedScalarIsRefused) {
  auto pair = GenerateEd25519Key(SecureRandom);
  ASSERT_TRUE(pair.has_value());
  const base::Bytes message = {'m', 's', 'g'};
  base::Bytes sig = *pair->priv->Sign(message);
  ASSERT_TRUE(*pair->pub->Verify(message, sig));
  // The group order L, little-endian.
  const base::Bytes order =
      mt::FromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    carry += sig[32 + i] + order[i];
    sig[32 + i] = static_cast<uint8_t>(carry);
    carry >>= 8;
  }
  ASSERT_EQ(carry, 0u);  // S < L, so S + L < 2^253 still fits
  EXPECT_FALSE(*pair->pub->Verify(message, sig));
}

TEST(Ed25519Test, PrivateKeyForms) {
  auto pair = GenerateEd25519Key(SecureRandom);
  ASSERT_TRUE(pair.has_value());
  const base::Bytes raw = *pair->priv->Raw();
  ASSERT_EQ(raw.size(), 64u);

  // The older form repeats the public key; the copy must match.
  base::Bytes redundant = raw;
  redundant.insert(redundant.end(), raw.begin() + 32, raw.end());
  auto old_form = UnmarshalEd25519PrivateKey(redundant);
  ASSERT_TRUE(old_form.has_value()) << old_form.error().Message();
  EXPECT_TRUE((*old_form)->Equals(*pair->priv));
  EXPECT_EQ(*(*old_form)->Raw(), raw);
  redundant.back() ^= 1;
  EXPECT_EQ(UnmarshalEd25519PrivateKey(redundant).error().Message(),
            "expected redundant ed25519 public key to be redundant");

  EXPECT_EQ(UnmarshalEd25519PrivateKey(base::Bytes(65)).error().Message(),
            "expected ed25519 data size to be 64 or 96, got 65");
  EXPECT_EQ(UnmarshalEd25519PublicKey(base::Bytes(31)).error().Message(),
            "expect ed25519 public key data size to be 32");

  // A private key and its own public key differ in raw length, so never compare equal.
  EXPECT_FALSE(pair->priv->Equals(*pair->pub));
  EXPECT_TRUE(pair->priv->GetPublic()->Equals(*pair->pub));
  auto other = GenerateEd25519Key(SecureRandom);
  EXPECT_FALSE(other->priv->Equals(*pair->priv));
  EXPECT_FALSE(other->pub->Equals(*pair->pub));
}

TEST(Ed25519Test, RandomSourceFailureGivesNoKeys) {
  const base::Error failure("entropy exhausted");
  auto pair = GenerateEd25519Key(
      [&](std::span<uint8_t>) -> base::Result<void> { return std::unexpected(failure); });
  ASSERT_FALSE(pair.has_value());
  EXPECT_TRUE(pair.error().Is(failure));
}

}  // namespace
}  // namespace p2p::crypto
