/*
 * Tests for the secp256k1 and ECDSA keys, driven through the unmarshal functions and then Sign,
 * Verify, Equals and Raw. Each test builds its keys from fixed bytes, so a failure can be repeated
 * with the same key. The two schemes are held to different rules for bytes after a signature:
 * secp256k1 reports them as an error, ECDSA ignores them. In both, a well-formed signature that
 * does not match gives the value false, while one that cannot be parsed gives an error.
 */
#include <openssl/bn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "p2p-stack/core/crypto/ecdsa.h"
#include "p2p-stack/core/crypto/secp256k1.h"
#include "p2p-stack/multiformats/testing/test_files.h"

namespace p2p::crypto {
namespace {

namespace mt = p2p::multiformats::testing;
using ::testing::HasSubstr;

base::Bytes Text(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// Uses EXPECT and not ASSERT because ASSERT needs a function that returns void. After a failed
// parse the test therefore goes on with a null key.
PrivKeyPtr Secp256k1Of(std::string_view hex) {
  auto key = UnmarshalSecp256k1PrivateKey(mt::FromHex(hex));
  EXPECT_TRUE(key.has_value()) << key.error().Message();
  return key.value_or(nullptr);
}

// Published deterministic-nonce signatures on secp256k1 (SHA-256, low S).
TEST(Secp256k1Test, SignaturesAreDeterministicAndMatchKnownValues) {
  struct Case {
    const char* key;
    const char* message;
    const char* r;
    const char* s;
  };
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000001", "Satoshi Nakamoto",
       "934b1ea10a4b3c1757e2b0c017d0b6143ce3c9a7e6a4a49860d7a6ab210ee3d8",
       "2442ce9d2b916064108014783e923ec36b49743e2ffa1c4496f01a512aafd9e5"},
      {"0000000000000000000000000000000000000000000000000000000000000001",
       "All those moments will be lost in time, like tears in rain. Time to die...",
       "8600dbd41e348fe5c9465ab92d23e3db8b98b873beecd930736488696438cb6b",
       "547fe64427496db33bf66019dacbf0039c04199abb0122918601db38a72cfc21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    PrivKeyPtr key = Secp256k1Of(c.key);
    auto sig = key->Sign(Text(c.message));
    ASSERT_TRUE(sig.has_value()) << sig.error().Message();
    const unsigned char* p = sig->data();
    // d2i_ECDSA_SIG moves the pointer it is given past what it read, so it gets the copy p while
    // sig stays whole for the checks below.
    OsslPtr<ECDSA_SIG> parsed(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig->size())));
    ASSERT_TRUE(parsed);
    // BN_bn2hex gives upper-case digits in a buffer the caller must release with OPENSSL_free. The
    // strings are copied first and then lowered, since the expected values are in lower case.
    char* r = BN_bn2hex(ECDSA_SIG_get0_r(parsed.get()));
    char* s = BN_bn2hex(ECDSA_SIG_get0_s(parsed.get()));
    std::string rs = r, ss = s;
    OPENSSL_free(r);
    OPENSSL_free(s);
    std::transform(rs.begin(), rs.end(), rs.begin(), ::tolower);
    std::transform(ss.begin(), ss.end(), ss.begin(), ::tolower);
    EXPECT_EQ(rs, c.r);
    EXPECT_EQ(ss, c.s);
    // Signing the same message again must give the same bytes, which a random nonce would not.
    EXPECT_EQ(*key->Sign(Text(c.message)), *sig);
    EXPECT_TRUE(*key->GetPublic()->Verify(Text(c.message), *sig));
  }
}

TEST(Secp256k1Test, SignaturesAlwaysHaveTheLowS) {
  PrivKeyPtr key = Secp256k1Of("53dadf1d5a164d6b4acdb15e24aa4c5b1d3461bdbd42abedb0a4404d56ced8fb");
  OsslPtr<BIGNUM> half(BN_new());
  BN_hex2bn(reinterpret_cast<BIGNUM**>(&half),
            "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0");
  // Half of all nonces give a high S before normalisation: 32 messages all but surely hit one.
  for (int i = 0; i < 32; ++i) {
    // One byte holding i, so the loop signs 32 different messages.
    const base::Bytes msg = {static_cast<uint8_t>(i)};
    auto sig = key->Sign(msg);
    const unsigned char* p = sig->data();
    OsslPtr<ECDSA_SIG> parsed(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig->size())));
    // BN_cmp gives a value of 0 or less when S is at most the bound, so S equal to the bound still
    // passes.
    EXPECT_LE(BN_cmp(ECDSA_SIG_get0_s(parsed.get()), half.get()), 0) << i;
    EXPECT_TRUE(*key->GetPublic()->Verify(msg, *sig));
  }
}

TEST(Secp256k1Test, MalformedSignaturesAreErrorsAndMismatchesAreNot) {
  PrivKeyPtr key = Secp256k1Of("53dadf1d5a164d6b4acdb15e24aa4c5b1d3461bdbd42abedb0a4404d56ced8fb");
  const base::Bytes msg = Text("message");
  base::Bytes sig = *key->Sign(msg);

  // The signature is well formed but belongs to another message. The result must hold a value, and
  // that value is false.
  auto mismatch = key->GetPublic()->Verify(Text("other"), sig);
  ASSERT_TRUE(mismatch.has_value());
  EXPECT_FALSE(*mismatch);

  base::Bytes trailing = sig;
  trailing.push_back(0);
  // Three ways to be malformed: a whole signature followed by one extra byte, a SEQUENCE header
  // that promises two bytes of content and has none, and no bytes at all.
  for (const base::Bytes& bad : {trailing, base::Bytes{0x30, 0x02}, base::Bytes{}}) {
    auto got = key->GetPublic()->Verify(msg, bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Message(), HasSubstr("malformed secp256k1 signature"));
  }
}

TEST(Secp256k1Test, KeyForms) {
  PrivKeyPtr key = Secp256k1Of("53dadf1d5a164d6b4acdb15e24aa4c5b1d3461bdbd42abedb0a4404d56ced8fb");
  const auto* pub = dynamic_cast<const Secp256k1PublicKey*>(key->GetPublic().get());
  ASSERT_NE(pub, nullptr);
  // The uncompressed form of the same point is the same key, serialised compressed.
  base::Bytes uncompressed(65);
  // The group is needed to write the point out by hand: 65 bytes are the prefix 0x04, then 32
  // bytes of X and 32 of Y. EC_POINT_point2oct returns the number of bytes written, or 0 on
  // failure.
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(
      EC_GROUP_new_by_curve_name(NID_secp256k1), EC_GROUP_free);
  ASSERT_EQ(EC_POINT_point2oct(group.get(), pub->Point(), POINT_CONVERSION_UNCOMPRESSED,
                               uncompressed.data(), 65, nullptr),
            65u);
  auto parsed = UnmarshalSecp256k1PublicKey(uncompressed);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_TRUE((*parsed)->Equals(*pub));
  // The compressed form is 33 bytes: a prefix that gives the parity of Y, here 0x03 for odd, and
  // then X.
  EXPECT_EQ(mt::ToHex(*(*parsed)->Raw()),
            "037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99");

  struct Case {
    base::Bytes raw;
    const char* error;
  };
  base::Bytes off_curve = uncompressed;
  // Byte 64 is the last byte of Y. Flipping its lowest bit leaves the length and the prefix
  // correct, so the key can be refused only because the point is off the curve.
  off_curve[64] ^= 1;
  base::Bytes hybrid = uncompressed;
  // The coordinates are still those of a valid point; the prefix alone is what must be refused.
  hybrid[0] = 0x06;
  // The 32-byte case starts with a valid compressed prefix but is one byte short of 33. The empty
  // case has no first byte, so its message ends after the length.
  const Case cases[] = {
      {off_curve, "invalid secp256k1 public key: not a point on the curve"},
      {hybrid, "malformed secp256k1 public key: 65 bytes starting 0x06"},
      {base::Bytes(32, 2), "malformed secp256k1 public key: 32 bytes starting 0x02"},
      {{}, "malformed secp256k1 public key: 0 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto got = UnmarshalSecp256k1PublicKey(c.raw);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
  }

  // The length is wrong here, while the next two inputs have the right length and fail on their
  // value: a private scalar must be at least 1 and below the group order, which rules out both
  // zero and 32 bytes of 0xff.
  EXPECT_EQ(UnmarshalSecp256k1PrivateKey(base::Bytes(31, 1)).error().Message(),
            "expected secp256k1 data size to be 32");
  EXPECT_EQ(UnmarshalSecp256k1PrivateKey(base::Bytes(32, 0)).error().Message(),
            "invalid secp256k1 private key: scalar out of range");
  EXPECT_EQ(UnmarshalSecp256k1PrivateKey(base::Bytes(32, 0xff)).error().Message(),
            "invalid secp256k1 private key: scalar out of range");
  // This key is parsed afresh, so equality has to come from the key's content and not from sharing
  // an object.
  EXPECT_TRUE(Secp256k1Of("53dadf1d5a164d6b4acdb15e24aa4c5b1d3461bdbd42abedb0a4404d56ced8fb")
                  ->Equals(*key));
  EXPECT_FALSE(Secp256k1Of("0000000000000000000000000000000000000000000000000000000000000001")
                   ->Equals(*key));
}

TEST(ECDSATest, SignaturesVerifyAndTrailingBytesAreIgnored) {
  const auto vectors =
      nlohmann::json::parse(mt::ReadTestFile(mt::TestDataPath(__FILE__, "libp2p-peer-ids.json")));
  const base::Bytes priv_pb =
      mt::FromHex(vectors["keys"][0]["private_key_protobuf"].get<std::string>());
  // Skips the protobuf framing: two bytes for the type field, then the tag and the length of the
  // data field. The length takes one byte only while the key is shorter than 128 bytes, so a
  // longer vector would need another offset.
  auto key = UnmarshalECDSAPrivateKey(base::ByteSpan(priv_pb).subspan(4));
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  const base::Bytes msg = Text("message");
  base::Bytes sig = *(*key)->Sign(msg);
  EXPECT_TRUE(*(*key)->GetPublic()->Verify(msg, sig));
  sig.push_back(0x42);
  EXPECT_TRUE(*(*key)->GetPublic()->Verify(msg, sig));

  // The stray byte is still on sig here, so a mismatch stays a plain false with trailing bytes
  // present too.
  auto mismatch = (*key)->GetPublic()->Verify(Text("other"), sig);
  ASSERT_TRUE(mismatch.has_value());
  EXPECT_FALSE(*mismatch);
  auto malformed = (*key)->GetPublic()->Verify(msg, base::Bytes{0x30, 0x01});
  ASSERT_FALSE(malformed.has_value());
  EXPECT_THAT(malformed.error().Message(), HasSubstr("failed to parse ECDSA signature"));

  // An empty SEQUENCE is valid DER but has none of the fields of a private key. The public input
  // below is a lone tag byte without even a length.
  EXPECT_THAT(UnmarshalECDSAPrivateKey(base::Bytes{0x30, 0x00}).error().Message(),
              HasSubstr("failed to parse SEC 1 private key"));
  EXPECT_THAT(UnmarshalECDSAPublicKey(base::Bytes{0x01}).error().Message(),
              HasSubstr("failed to parse PKIX public key"));
}

}  // namespace
}  // namespace p2p::crypto
