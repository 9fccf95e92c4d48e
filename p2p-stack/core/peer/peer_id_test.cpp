/*
 * Checks peer IDs against generated Ed25519 keys, stored vectors and hand-made bytes, covering
 * derivation, decoding, the exact or partial error messages, the marshalled forms and the sort
 * order. Tests that need known keys or texts load the vector file through Vectors, while the
 * short-form and ordering tests build artificial IDs with FromBytes, which does no validation. No
 * test changes state that another one reads, so they can run in any order.
 */
#include "p2p-stack/core/peer/peer_id.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/multiformats/testing/test_files.h"

namespace p2p::peer {
namespace {

namespace mt = p2p::multiformats::testing;
using ::testing::HasSubstr;

nlohmann::json Vectors() {
  return nlohmann::json::parse(
      mt::ReadTestFile(mt::TestDataPath(__FILE__, "libp2p-peer-ids.json")));
}

TEST(PeerIdTest, Ed25519KeysAreEmbedded) {
  auto pair = crypto::GenerateEd25519Key(crypto::SecureRandom);
  ASSERT_TRUE(pair.has_value());
  auto id = IDFromPublicKey(*pair->pub);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  ASSERT_EQ(id->Size(), 38u);
  // 00 is the identity code and 0x24 = 36 the length of the serialised key. Four bytes of protobuf
  // framing follow, which leaves 32 of the 38 bytes for the raw key compared next.
  EXPECT_EQ(mt::ToHex(id->Bytes().first(6)), "002408011220");
  EXPECT_EQ(mt::ToHex(id->Bytes().subspan(6)), mt::ToHex(*pair->pub->Raw()));
  EXPECT_THAT(id->String(), ::testing::StartsWith("12D3KooW"));

  auto extracted = id->ExtractPublicKey();
  ASSERT_TRUE(extracted.has_value()) << extracted.error().Message();
  EXPECT_TRUE((*extracted)->Equals(*pair->pub));
  EXPECT_TRUE(id->MatchesPublicKey(*pair->pub));
  EXPECT_TRUE(id->MatchesPrivateKey(*pair->priv));
  EXPECT_EQ(*IDFromPrivateKey(*pair->priv), *id);
  auto other = crypto::GenerateEd25519Key(crypto::SecureRandom);
  EXPECT_FALSE(id->MatchesPublicKey(*other->pub));
}

TEST(PeerIdTest, EachKeyTypeGetsItsMultihash) {
  struct Want {
    size_t size;
    const char* prefix;
    bool embedded;
  };
  // Sizes include the two prefix bytes: 0x25 = 37 bytes of serialised secp256k1 key make 39, and
  // the 0x20 = 32 bytes of a SHA2-256 digest make 34.
  const std::map<std::string, Want> want = {
      {"Ed25519", {38, "0024", true}},
      {"Secp256k1", {39, "0025", true}},
      {"RSA", {34, "1220", false}},
      {"ECDSA", {34, "1220", false}},
  };
  // Held in a variable so the document outlives the loop; looping over a member of the temporary
  // could leave v referring to destroyed data.
  const auto vectors = Vectors();
  for (const auto& v : vectors["keys"]) {
    const std::string type = v["key_type"].get<std::string>();
    SCOPED_TRACE(type);
    auto key = crypto::UnmarshalPublicKey(mt::FromHex(v["public_key_protobuf"].get<std::string>()));
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    auto id = IDFromPublicKey(**key);
    ASSERT_TRUE(id.has_value());
    // at() throws for a key type that is not in the table, so a vector of a new type fails the
    // test instead of passing unnoticed.
    EXPECT_EQ(id->Size(), want.at(type).size);
    EXPECT_EQ(mt::ToHex(id->Bytes().first(2)), want.at(type).prefix);
    auto decoded = Decode(id->String());
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
    EXPECT_EQ(*decoded, *id);
    auto extracted = id->ExtractPublicKey();
    if (want.at(type).embedded) {
      ASSERT_TRUE(extracted.has_value()) << extracted.error().Message();
      EXPECT_TRUE((*extracted)->Equals(**key));
    } else {
      ASSERT_FALSE(extracted.has_value());
      EXPECT_EQ(extracted.error().Message(), "public key is not embedded in peer ID");
    }
  }
}

TEST(PeerIdTest, PublishedExampleIdsDecodeAndReencode) {
  // auto copies the array out of the temporary document. The indexes below depend on the order in
  // the file: CID form, SHA2-256 form, identity form.
  const auto examples = Vectors()["peer_id_examples"];
  auto cid_form = Decode(examples[0]["peer_id"].get<std::string>());
  auto sha_form = Decode(examples[1]["peer_id"].get<std::string>());
  auto identity_form = Decode(examples[2]["peer_id"].get<std::string>());
  ASSERT_TRUE(cid_form.has_value()) << cid_form.error().Message();
  ASSERT_TRUE(sha_form.has_value()) << sha_form.error().Message();
  ASSERT_TRUE(identity_form.has_value()) << identity_form.error().Message();

  // One ID in two spellings. String always writes base58, so the CID text would not come back, and
  // re-encoding is checked for the other two only.
  EXPECT_EQ(*cid_form, *sha_form);
  EXPECT_EQ(sha_form->String(), examples[1]["peer_id"].get<std::string>());
  EXPECT_EQ(identity_form->String(), examples[2]["peer_id"].get<std::string>());
  auto key = identity_form->ExtractPublicKey();
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_EQ((*key)->Type(), crypto::KeyType::Ed25519);
  EXPECT_EQ(*IDFromPublicKey(**key), *identity_form);
}

TEST(PeerIdTest, DecodeFailures) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The cases fail at different stages. "Qm0000" has a character outside the base58 alphabet; "1"
  // decodes to a single zero byte, a code with no length after it; the empty text has neither
  // prefix and so reaches the CID decoder; the last is a valid ID short of its final character.
  const Case cases[] = {
      // A CID naming raw content, not a key.
      {"bafkreibm6jg3ux5qumhcn2b3flc3tyu6dmlb4xa7u5bf44yegnrjhc4yeq",
       "failed to parse peer ID: can't convert CID of type \"raw\" to a peer ID"},
      {"Qm0000", "failed to parse peer ID: invalid character '0' at position 2"},
      {"1", "failed to parse peer ID: multihash length: varint truncated"},
      {"", "failed to parse peer ID: empty multibase text"},
      {"12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5S",
       "failed to parse peer ID: multihash length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = Decode(c.text);
    ASSERT_FALSE(id.has_value());
    EXPECT_THAT(id.error().Message(), HasSubstr(c.error));
  }
}

// The smallest all-0xff ID whose text has `chars` characters.
ID IdWithTextLength(size_t chars) {
  // Bytes of 0xff avoid leading zeros, which base58 writes one for one as "1". Not every length
  // occurs: two bytes give 3 characters and three give 5, so asking for 4 would fail. Seven bytes
  // give the 10 and eight the 11 that the test below needs.
  for (size_t n = 1; n < 32; ++n) {
    ID id = ID::FromBytes(base::Bytes(n, 0xff));
    if (id.String().size() == chars) return id;
  }
  // Unlike an ASSERT macro, this can be used in a function that returns a value; the test is
  // marked failed and goes on with an empty ID.
  ADD_FAILURE() << "no ID with a " << chars << "-character text";
  return ID();
}

TEST(PeerIdTest, ShortStringCutsTextsLongerThanTen) {
  const ID ten = IdWithTextLength(10);
  const ID eleven = IdWithTextLength(11);
  const std::string t = ten.String(), e = eleven.String();
  EXPECT_EQ(ten.ShortString(), "<peer.ID " + t + ">");
  // Of 11 characters the last six start at index 5, so just those at 2 to 4 are dropped.
  EXPECT_EQ(eleven.ShortString(), "<peer.ID " + e.substr(0, 2) + "*" + e.substr(5) + ">");
  EXPECT_EQ(ID().ShortString(), "<peer.ID >");
}

TEST(PeerIdTest, BinaryTextAndJsonForms) {
  const ID id = *Decode("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  EXPECT_EQ(id.Validate().has_value(), true);
  EXPECT_EQ(ID().Validate().error().Message(), "empty peer ID");
  EXPECT_EQ(id.Loggable().at("peerID"), id.String());

  EXPECT_EQ(id.Marshal(), id.MarshalBinary());
  base::Bytes small(4);
  EXPECT_EQ(id.MarshalTo(small), 4u);
  EXPECT_EQ(mt::ToHex(small), mt::ToHex(id.Bytes().first(4)));
  base::Bytes big(64);
  EXPECT_EQ(id.MarshalTo(big), id.Size());

  ID copy;
  // Gives copy a value first, so that finding it empty below proves the failed call cleared it.
  // The bytes used there announce a 32-byte digest but carry one byte.
  ASSERT_TRUE(copy.Unmarshal(id.Marshal()).has_value());
  EXPECT_EQ(copy, id);
  // Bytes that are not one multihash leave the ID empty.
  EXPECT_FALSE(copy.UnmarshalBinary(base::Bytes{0x12, 0x20, 0x01}).has_value());
  EXPECT_TRUE(copy.Empty());

  ID text_target = id;
  EXPECT_FALSE(text_target.UnmarshalText(base::Bytes{'Q', 'm', '0'}).has_value());
  EXPECT_EQ(text_target, id) << "a failed text decoding keeps the old value";
  ID from_text;
  ASSERT_TRUE(from_text.UnmarshalText(id.MarshalText()).has_value());
  EXPECT_EQ(from_text, id);

  EXPECT_EQ(id.MarshalJSON(), "\"" + id.String() + "\"");
  ID json_target;
  ASSERT_TRUE(json_target.UnmarshalJSON(id.MarshalJSON()).has_value());
  EXPECT_EQ(json_target, id);
  // Valid JSON whose text fails in Decode, which is the failure that empties the ID.
  EXPECT_FALSE(json_target.UnmarshalJSON("\"Qm0\"").has_value());
  EXPECT_TRUE(json_target.Empty()) << "a failed JSON decoding empties the ID";
  json_target = id;
  // A number is refused before Decode is reached; only the message is checked here.
  EXPECT_EQ(json_target.UnmarshalJSON("42").error().Message(), "peer ID JSON is not a string");
}

TEST(PeerIdTest, SlicesOrderByRawBytes) {
  // Out of order on purpose. 01 must precede 01ff as its prefix, and 80 must come last: compared
  // as signed chars it would be -128 and sort first.
  IDSlice ids = {ID::FromBytes(base::Bytes{0x02}), ID::FromBytes(base::Bytes{0x01, 0xff}),
                 ID::FromBytes(base::Bytes{0x01}), ID::FromBytes(base::Bytes{0x80})};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(mt::ToHex(ids[0].Bytes()), "01");
  EXPECT_EQ(mt::ToHex(ids[1].Bytes()), "01ff");
  EXPECT_EQ(mt::ToHex(ids[2].Bytes()), "02");
  EXPECT_EQ(mt::ToHex(ids[3].Bytes()), "80") << "bytes compare unsigned";
  EXPECT_EQ(IDSliceString({ids[0], ids[2]}), ids[0].String() + ", " + ids[2].String());
  EXPECT_EQ(IDSliceString({}), "");
}

}  // namespace
}  // namespace p2p::peer
