/*
 * Checks the protobuf form of node keys from both sides: published records must decode and
 * re-encode to the same bytes, and malformed records must be refused with a specific error. Key
 * pairs pass from hex through the unmarshallers to live keys, which are then serialised, compared
 * and used to sign and verify. Freshly generated Ed25519 keys pin the header bytes, and
 * hand-written byte strings exercise the refusals. The tests share no state, since each one that
 * needs the published vectors loads them again.
 */
#include "p2p-stack/core/crypto/key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/core/crypto/pb/crypto.pb.h"
#include "p2p-stack/multiformats/testing/test_files.h"

namespace p2p::crypto {
namespace {

namespace mt = p2p::multiformats::testing;
using ::testing::HasSubstr;

// The path is built from __FILE__, so the JSON is located relative to this source file. A missing
// or malformed file surfaces here rather than as a key error.
nlohmann::json PeerIdVectors() {
  return nlohmann::json::parse(
      mt::ReadTestFile(mt::TestDataPath(__FILE__, "libp2p-peer-ids.json")));
}

// The published keys of all four types: each pair decodes, re-encodes byte for byte, belongs
// together, and signs what it verifies.
TEST(KeyTest, PublishedKeysRoundTripByteForByte) {
  const auto vectors = PeerIdVectors();
  // Stops here if the list is empty or short; otherwise the loop below could pass without having
  // checked all four types.
  ASSERT_EQ(vectors["keys"].size(), 4u);
  for (const auto& v : vectors["keys"]) {
    const std::string name = v["key_type"].get<std::string>();
    SCOPED_TRACE(name);
    const base::Bytes priv_pb = mt::FromHex(v["private_key_protobuf"].get<std::string>());
    const base::Bytes pub_pb = mt::FromHex(v["public_key_protobuf"].get<std::string>());

    auto priv = UnmarshalPrivateKey(priv_pb);
    ASSERT_TRUE(priv.has_value()) << priv.error().Message();
    auto pub = UnmarshalPublicKey(pub_pb);
    ASSERT_TRUE(pub.has_value()) << pub.error().Message();
    EXPECT_EQ(KeyTypeString((*priv)->Type()), name);
    EXPECT_EQ(static_cast<int>((*pub)->Type()), v["type_code"].get<int>());

    // Equality with the input bytes is stricter than decoding again: it also fixes field order,
    // the length encoding and the DER inside Data.
    EXPECT_EQ(*MarshalPrivateKey(**priv), priv_pb);
    EXPECT_EQ(*MarshalPublicKey(**pub), pub_pb);
    // The public half is derived from the private key alone, so matching the published public
    // record shows that the two records form one pair.
    EXPECT_EQ(*MarshalPublicKey(*(*priv)->GetPublic()), pub_pb);
    EXPECT_TRUE((*priv)->GetPublic()->Equals(**pub));
    EXPECT_TRUE((*pub)->Equals(*(*priv)->GetPublic()));

    // A second decoding is a distinct object with equal keys.
    EXPECT_TRUE((*UnmarshalPrivateKey(priv_pb))->Equals(**priv));
    // Both keys report the same KeyType, so the type alone cannot tell them apart. For RSA the
    // cast to RsaPrivateKey fails and BasicEquals decides on the raw forms, PKCS #1 against
    // SubjectPublicKeyInfo.
    EXPECT_FALSE((*priv)->Equals(**pub));

    const base::Bytes message = {'h', 'e', 'l', 'l', 'o'};
    auto sig = (*priv)->Sign(message);
    ASSERT_TRUE(sig.has_value()) << sig.error().Message();
    auto ok = (*pub)->Verify(message, *sig);
    ASSERT_TRUE(ok.has_value()) << ok.error().Message();
    EXPECT_TRUE(*ok);

    // A signature of another message: RSA reports its verification error, the others only
    // say false.
    auto wrong = (*pub)->Verify(base::Bytes{'h', 'e', 'l', 'l', 'O'}, *sig);
    // This pins the exception stated for PubKey::Verify: RSA callers must expect an error for a
    // plain mismatch, while for the other types an error means something else went wrong.
    if (name == "RSA") {
      ASSERT_FALSE(wrong.has_value());
      EXPECT_EQ(wrong.error().Message(), "rsa: verification error");
    } else {
      ASSERT_TRUE(wrong.has_value()) << wrong.error().Message();
      EXPECT_FALSE(*wrong);
    }
  }
}

TEST(KeyTest, Ed25519SerialisedFormsHaveTheFixedLayout) {
  auto pair = GenerateEd25519Key(SecureRandom);
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  auto pub = MarshalPublicKey(*pair->pub);
  // Four header bytes and 32 key bytes. In the header, 08 01 is field 1 with value 1 (Ed25519), 12
  // is the tag of field 2, and 20 is its length, 32 in hex.
  ASSERT_EQ(pub->size(), 36u);
  EXPECT_EQ(mt::ToHex(base::ByteSpan(*pub).first(4)), "08011220");
  EXPECT_EQ(base::Bytes(pub->begin() + 4, pub->end()), *pair->pub->Raw());
  auto priv = MarshalPrivateKey(*pair->priv);
  // The same header with length byte 40 hex, so 4 + 64 = 68 bytes.
  ASSERT_EQ(priv->size(), 68u);
  EXPECT_EQ(mt::ToHex(base::ByteSpan(*priv).first(4)), "08011240");
}

TEST(KeyTest, RecordsWithoutBothFieldsOrWithAnUnknownTypeAreRefused) {
  struct Case {
    const char* name;
    base::Bytes in;
    const char* error;
  };
  // Type is field 1 (tag 0x08) and Data is field 2 (tag 0x12). The empty record lacks both, and
  // Type is the one reported. The negative type is -1 as a ten-byte varint. The truncated record
  // announces 0x20 = 32 bytes of Data but carries one, so it fails as protobuf, while the last
  // case is a well-formed record whose single byte the Ed25519 unmarshaller refuses.
  const Case cases[] = {
      {"no Data", {0x08, 0x01}, "record lacks required field Data"},
      {"no Type", {0x12, 0x01, 0xaa}, "record lacks required field Type"},
      {"empty", {}, "record lacks required field Type"},
      {"unknown type", {0x08, 0x07, 0x12, 0x01, 0xaa}, "invalid or unsupported key type"},
      {"negative type",
       {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x12, 0x00},
       "invalid or unsupported key type"},
      {"truncated Data", {0x08, 0x01, 0x12, 0x20, 0xaa}, "failed to decode"},
      {"known type, bad data",
       {0x08, 0x01, 0x12, 0x01, 0xaa},
       "expect ed25519 public key data size to be 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pub = UnmarshalPublicKey(c.in);
    ASSERT_FALSE(pub.has_value());
    EXPECT_THAT(pub.error().Message(), HasSubstr(c.error));
  }
  // Data is present though empty, so the record is complete and it is the type, 9, that gets
  // refused.
  auto priv = UnmarshalPrivateKey(base::Bytes{0x08, 0x09, 0x12, 0x00});
  ASSERT_FALSE(priv.has_value());
  EXPECT_EQ(priv.error().Message(), "invalid or unsupported key type");
  // The message names the PrivateKey record, which tells this failure apart from the same one in a
  // public record.
  EXPECT_THAT(UnmarshalPrivateKey(base::Bytes{0x12, 0x00}).error().Message(),
              HasSubstr("crypto.pb.PrivateKey record lacks required field Type"));

  // An absent record reads as an RSA key with no data.
  EXPECT_THAT(PublicKeyFromProto(nullptr).error().Message(),
              HasSubstr("failed to parse PKIX public key"));
}

TEST(KeyTest, BothFieldsAreWrittenEvenForTypeZero) {
  const auto vectors = PeerIdVectors();
  // Index 3 relies on the RSA entry being the fourth in the JSON file. RSA is needed because its
  // type value is 0, the one a protobuf encoder could drop as a default.
  const base::Bytes rsa_pub =
      mt::FromHex(vectors["keys"][3]["public_key_protobuf"].get<std::string>());
  auto pub = UnmarshalPublicKey(rsa_pub);
  ASSERT_TRUE(pub.has_value()) << pub.error().Message();
  auto record = PublicKeyToProto(**pub);
  ASSERT_TRUE(record.has_value());
  const std::string bytes = record->SerializeAsString();
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], 0x08);  // Type = 0, written anyway
  EXPECT_EQ(bytes[1], 0x00);
}

TEST(KeyTest, KeyTypeText) {
  EXPECT_EQ(KeyTypeString(KeyType::RSA), "RSA");
  EXPECT_EQ(KeyTypeString(KeyType::Secp256k1), "Secp256k1");
  // KeyType has a fixed underlying type, int32_t, so casting 7 or -1 to it is well defined even
  // though no enumerator has that value.
  EXPECT_EQ(KeyTypeString(static_cast<KeyType>(7)), "7");
  EXPECT_EQ(KeyTypeString(static_cast<KeyType>(-1)), "-1");
}

TEST(KeyTest, KeysOfDifferentTypesAreNeverEqual) {
  const auto vectors = PeerIdVectors();
  std::vector<PubKeyPtr> keys;
  for (const auto& v : vectors["keys"]) {
    keys.push_back(*UnmarshalPublicKey(mt::FromHex(v["public_key_protobuf"].get<std::string>())));
  }
  // Runs over ordered pairs, so Equals is tried from both sides and must be symmetric; the
  // diagonal compares each key with itself.
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t j = 0; j < keys.size(); ++j) {
      EXPECT_EQ(keys[i]->Equals(*keys[j]), i == j) << i << " vs " << j;
    }
  }
  EXPECT_TRUE(ConstantTimeEqual(base::Bytes{1, 2}, base::Bytes{1, 2}));
  EXPECT_FALSE(ConstantTimeEqual(base::Bytes{1, 2}, base::Bytes{1, 3}));
  // A shared prefix is not enough, and a trailing zero byte still counts as a difference.
  EXPECT_FALSE(ConstantTimeEqual(base::Bytes{1, 2}, base::Bytes{1, 2, 0}));
}

}  // namespace
}  // namespace p2p::crypto
