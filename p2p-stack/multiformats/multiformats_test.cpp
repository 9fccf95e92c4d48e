/*
 * Checks varints, multibase, base58, multihashes and CIDs against published tables and hand-made
 * bad input. Table-driven tests read a data file, run each row in both directions where the text
 * allows it, and count the rows used, so a row that is skipped or not read cannot pass unnoticed.
 * Bad input is compared with the error message, mostly in full, which ties these tests to the
 * wording of the errors. Results are asserted to hold a value before they are read in the table
 * loops.
 */
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "p2p-stack/multiformats/base58.h"
#include "p2p-stack/multiformats/cid.h"
#include "p2p-stack/multiformats/multibase.h"
#include "p2p-stack/multiformats/multihash.h"
#include "p2p-stack/multiformats/testing/test_files.h"
#include "p2p-stack/multiformats/varint.h"

namespace p2p::multiformats {
namespace {

using ::testing::HasSubstr;

using testing::FromHex;
using testing::ReadTestFile;

std::filesystem::path TestData(const char* name) { return testing::TestDataPath(__FILE__, name); }

// Each valid example goes through all four functions, so appending, measuring, writing in place
// and reading must agree on the same bytes. The invalid examples are all expected to fail for one
// reason, an encoding longer than needed.
TEST(VarintTest, PublishedExamplesAndRefusals) {
  const auto vectors = nlohmann::json::parse(ReadTestFile(TestData("unsigned-varint.json")));
  for (const auto& v : vectors["valid"]) {
    const uint64_t value = v["value"].get<uint64_t>();
    SCOPED_TRACE(value);
    const base::Bytes encoded = FromHex(v["encoded"].get<std::string>());
    base::Bytes out;
    AppendUvarint(out, value);
    EXPECT_EQ(out, encoded);
    EXPECT_EQ(UvarintSize(value), encoded.size());
    // The buffer is one byte longer than the varint and filled with 0xee, so a stray write after
    // the end would show.
    base::Bytes placed(encoded.size() + 1, 0xee);
    EXPECT_EQ(PutUvarint(placed, value), encoded.size());
    base::Bytes expected_placed = encoded;
    expected_placed.push_back(0xee);  // nothing written past the varint
    EXPECT_EQ(placed, expected_placed);
    auto read = ReadUvarint(encoded);
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    EXPECT_EQ(read->value, value);
    EXPECT_EQ(read->size, encoded.size());
  }
  for (const auto& v : vectors["invalid"]) {
    auto read = ReadUvarint(FromHex(v["encoded"].get<std::string>()));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().Message(), "varint not minimally encoded");
  }

  // The largest 63-bit value takes all 9 bytes; a 10th byte or a continuation on the 9th is
  // beyond the format, and a cut-off varint is not a short number.
  const uint64_t max = (uint64_t{1} << 63) - 1;
  // Each byte carries 7 bits, and 9 times 7 is 63, so this value fills all nine bytes.
  base::Bytes nine;
  AppendUvarint(nine, max);
  ASSERT_EQ(nine.size(), kMaxVarintLen);
  ASSERT_EQ(ReadUvarint(nine)->value, max);
  // Nine continuation bytes use up 63 bits, so the final 0x01 would stand for 2 to the power 63,
  // one more than the maximum.
  base::Bytes ten = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  EXPECT_EQ(ReadUvarint(ten).error().Message(), "varints larger than uint63 are not supported");
  // Both bytes have the continuation bit set, so the reader still expects another when the input
  // ends.
  EXPECT_EQ(ReadUvarint(base::Bytes{0x80, 0x80}).error().Message(), "varint truncated");
  EXPECT_EQ(ReadUvarint(base::Bytes{}).error().Message(), "varint truncated");
  // Reading stops after the first varint.
  EXPECT_EQ(ReadUvarint(base::Bytes{0xac, 0x02, 0xff})->size, 2u);
}

// The published multibase tables: the input on the header row, one "name, text" row per base.
struct MultibaseRow {
  std::string name;
  std::string text;
};
// Returns the input bytes and the rows of one table. Each line that is not blank or a comment must
// have the form name, comma, space, quoted text, with the closing quote as its last character.
std::pair<std::string, std::vector<MultibaseRow>> ReadMultibaseTable(const char* file) {
  std::istringstream in(ReadTestFile(TestData(file)));
  std::string line;
  std::string input;
  std::vector<MultibaseRow> rows;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with("#")) continue;
    const size_t comma = line.find(", \"");
    std::string name = line.substr(0, comma);
    // Skips the three characters of the separator and drops the closing quote. For base16, "f00"
    // the comma is at 6 and the line has 13 characters, so 3 are taken from position 9.
    std::string text = line.substr(comma + 3, line.size() - comma - 4);
    // Only the first row can be the header, because both containers must still be empty.
    if (input.empty() && rows.empty() && name.find("encoding") != std::string::npos) {
      // The header's "\x00" escapes stand for zero bytes.
      std::string_view rest = text;
      // An escape is four characters in the file, so two of them become two zero bytes. Only
      // escapes at the front are converted; the rest is copied as it stands.
      while (rest.starts_with("\\x00")) {
        input.push_back('\0');
        rest.remove_prefix(4);
      }
      input += rest;
      continue;
    }
    rows.push_back({name, text});
  }
  return {input, rows};
}

// The three inputs differ in their leading zero bytes, which a codec that treats data as a number
// would lose unless it counted them separately.
TEST(MultibaseTest, PublishedTablesRoundTrip) {
  for (const char* file : {"basic.csv", "leading_zero.csv", "two_leading_zeros.csv"}) {
    auto [input, rows] = ReadMultibaseTable(file);
    const base::Bytes data(input.begin(), input.end());
    int checked = 0;
    for (const MultibaseRow& row : rows) {
      auto encoding = EncodingWithName(row.name);
      if (!encoding) continue;  // base256emoji: not used by this stack
      SCOPED_TRACE(fmt::format("{} {}", file, row.name));
      EXPECT_EQ(MultibaseEncode(*encoding, data), row.text);
      auto decoded = MultibaseDecode(row.text);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
      EXPECT_EQ(decoded->encoding, *encoding);
      EXPECT_EQ(decoded->data, data);
      ++checked;
    }
    // Unknown names are skipped above, so this count is what catches an encoding missing from the
    // table.
    EXPECT_EQ(checked, 22) << file;
  }
}

// Only decoding is checked, because the encoder writes one letter case and could not reproduce
// mixed text.
TEST(MultibaseTest, MixedCaseDecodesWhereTheAlphabetHasOneCase) {
  auto [input, rows] = ReadMultibaseTable("case_insensitivity.csv");
  const base::Bytes data(input.begin(), input.end());
  // Fixing the row count keeps an empty or half-read file from passing.
  ASSERT_EQ(rows.size(), 12u);
  for (const MultibaseRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = MultibaseDecode(row.text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
    EXPECT_EQ(decoded->data, data);
  }
}

TEST(MultibaseTest, MalformedTextIsRefused) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The length cases hold bits that no whole number of bytes produces. After the prefix, "f7" has
  // 4 bits and "mA" has 6, both less than a byte. "bpfs" has three characters, but one byte takes
  // two base32 characters and two bytes take four. The last case shows that unpadded base64
  // refuses padding.
  const Case cases[] = {
      {"", "empty multibase text"},
      {"Q123", "unknown multibase prefix 'Q'"},
      {"z0OIl", "base58btc: invalid character '0' at position 0"},
      {"bpfsx!", "base32: invalid character '!' at position 4"},
      {"f7", "base16: invalid length 1"},
      {"bpfs", "base32: invalid length 3"},
      {"mA", "base64: invalid length 1"},
      {"meWVz=", "base64: invalid character '=' at position 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = MultibaseDecode(c.text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().Message(), c.error);
  }
}

TEST(Base58Test, LeadingZerosAndEmptyText) {
  // Each leading zero byte becomes a "1", the symbol for zero, and the value 1 becomes "2".
  EXPECT_EQ(EncodeBase58(base::Bytes{0, 0, 1}), "112");
  EXPECT_EQ(EncodeBase58(base::Bytes{}), "");
  EXPECT_EQ(*DecodeBase58("112"), (base::Bytes{0, 0, 1}));
  EXPECT_EQ(DecodeBase58("").error().Message(), "empty base58 text");
}

TEST(MultihashTest, SumDecodeAndRefusals) {
  const base::Bytes abc = {'a', 'b', 'c'};
  auto sha = MultihashSum(kSha2_256, abc);
  ASSERT_TRUE(sha.has_value());
  // The prefix 0x12 is the SHA2-256 code and 0x20 the digest length, 32 bytes.
  EXPECT_EQ(*sha, FromHex("1220ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  auto identity = MultihashSum(kIdentity, abc);
  // The identity function hashes nothing: code 0, length 3, then the input itself.
  EXPECT_EQ(*identity, (base::Bytes{0x00, 0x03, 'a', 'b', 'c'}));
  auto decoded = DecodeMultihash(*identity);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->code, kIdentity);
  EXPECT_EQ(base::Bytes(decoded->digest.begin(), decoded->digest.end()), abc);
  EXPECT_EQ(MultihashSum(0x1b, abc).error().Message(), "multihash function 0x1b is not supported");

  struct Case {
    base::Bytes in;
    const char* error;
  };
  // The cases fail at successive stages: no code, no length, a digest shorter than its length, and
  // bytes left over. In the last one 0x80 0x00 spells zero in two bytes where one is enough.
  const Case cases[] = {
      {{}, "multihash code: varint truncated"},
      {{0x12}, "multihash length: varint truncated"},
      {{0x12, 0x20, 0x01}, "multihash length 32 exceeds the 1 bytes left"},
      {{0x00, 0x01, 0xaa, 0xbb}, "multihash has 1 bytes after its digest"},
      {{0x80, 0x00, 0x00}, "multihash code: varint not minimally encoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto got = DecodeMultihash(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // Reading at the front tolerates what follows.
  EXPECT_EQ(*ReadMultihash(base::Bytes{0x00, 0x01, 0xaa, 0xbb}), 3u);
}

TEST(CidTest, VersionsCodecsAndTextForms) {
  // The peer-ID example: one SHA2-256 multihash as a base32 CIDv1 of codec libp2p-key, and the
  // same multihash as a version-0 CID.
  auto v1 = Cid::Decode("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ASSERT_TRUE(v1.has_value()) << v1.error().Message();
  EXPECT_EQ(v1->Version(), 1u);
  EXPECT_EQ(v1->Codec(), kLibp2pKeyCodec);
  EXPECT_EQ(CodecName(v1->Codec()), "libp2p-key");
  EXPECT_EQ(v1->String(), "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  auto v0 = Cid::Decode("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(v0.has_value()) << v0.error().Message();
  EXPECT_EQ(v0->Version(), 0u);
  EXPECT_EQ(v0->Codec(), kDagPbCodec);
  EXPECT_EQ(v0->Multihash(), v1->Multihash());
  EXPECT_EQ(v0->String(), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  // The binary form of version 0 is the multihash alone, with nothing in front.
  EXPECT_EQ(v0->Bytes(), v0->Multihash());
  auto again = Cid::FromBytes(v1->Bytes());
  ASSERT_TRUE(again.has_value());
  // Equality compares version, codec and multihash, so the round trip must keep all three.
  EXPECT_EQ(*again, *v1);

  // A code without a name is printed in hexadecimal and is not an error.
  EXPECT_EQ(CodecName(0x300001), "0x300001");
  // Version 0 only exists as a bare multihash; version 2 is not defined.
  EXPECT_EQ(Cid::FromBytes(FromHex("00551220")).error().Message(), "invalid cid version 0");
  EXPECT_EQ(Cid::FromBytes(FromHex("0255")).error().Message(), "invalid cid version 2");
  // Version 1 and codec 0x55 are read, then the multihash announces 5 digest bytes and has only
  // one.
  EXPECT_THAT(Cid::FromBytes(FromHex("01551205aa")).error().Message(), HasSubstr("cid multihash"));
  // With three characters this is not the 46-character version-0 form, so it is read as multibase,
  // where "Q" is no prefix.
  EXPECT_THAT(Cid::Decode("Qm!").error().Message(), HasSubstr("unknown multibase prefix"));
}

std::vector<std::vector<std::string>> CsvRows(const char* file) {
  return testing::ReadCsvRows(TestData(file));
}

// Compares the names and codes built into this layer with the registry files. Those list more than
// this layer supports, so unknown rows are passed over and the totals prove that each expected
// entry was met.
TEST(RegistryTest, NamesAndCodesMatchThePublishedTables) {
  int hashes = 0, codecs = 0;
  for (const auto& row : CsvRows("multicodec-table.csv")) {
    ASSERT_GE(row.size(), 3u);
    const uint64_t code = std::stoull(row[2], nullptr, 16);
    // An empty name marks a hash function that this layer does not know.
    if (row[1] == "multihash" && !MultihashName(code).empty()) {
      EXPECT_EQ(MultihashName(code), row[0]) << row[2];
      ++hashes;
    }
    // CodecName never returns an empty string, since unknown codes print as hexadecimal, so
    // support shows only in a matching name.
    if (row[1] == "ipld" && CodecName(code) == row[0]) ++codecs;
  }
  EXPECT_EQ(hashes, 4) << "identity, sha1, sha2-256, sha2-512";
  EXPECT_EQ(codecs, 4) << "raw, dag-pb, dag-cbor, libp2p-key";

  int encodings = 0;
  for (const auto& row : CsvRows("multibase-table.csv")) {
    ASSERT_GE(row.size(), 3u);
    auto encoding = EncodingWithName(row[2]);
    if (!encoding) continue;
    // The enumerator's value must be the registered prefix character, because it is written to the
    // text unchanged.
    EXPECT_EQ(std::string(1, static_cast<char>(*encoding)), row[1]) << row[2];
    EXPECT_EQ(EncodingName(*encoding), row[2]);
    ++encodings;
  }
  EXPECT_EQ(encodings, 22) << "every encoding this layer has is registered";
}

}  // namespace
}  // namespace p2p::multiformats
