/*
 * Checks the QPACK wrapper against fixture sections, the whole static table, arbitrary byte values
 * and a list of malformed inputs. Sections are built in three ways: by the encoder under test,
 * from hex, or byte by byte with a small prefixed-integer writer for lengths too long to spell
 * out. The tests keep one Decoder across many sections, so they also show that neither a good nor
 * a refused section leaves anything behind that affects the next.
 */
#include "quic/http3/qpack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/assert_ok.h"
#include "base/testing/hex.h"

namespace quic::http3 {
namespace {

using base::testing::FromHex;

// Uses a new Encoder per call, so no field carries over. The check is EXPECT because ASSERT can't
// be used in a function that returns a value.
base::Bytes encode(const std::vector<HeaderField>& fields) {
  Encoder enc;
  for (const HeaderField& f : fields) enc.WriteField(f);
  base::Bytes out;
  EXPECT_TRUE(enc.Close(out).has_value());
  return out;
}

struct publishedSection {
  bool encode;
  base::Bytes section;
  HeaderField field;
};

// Reads lines of three words: kind, hex section, and `name=value`. Blank lines and those starting
// with `#` are skipped. A kind other than `encode` marks a section that is only decoded, not
// compared with our encoder's output.
std::vector<publishedSection> loadSections() {
  const auto path =
      std::filesystem::path(__FILE__).parent_path() / "testdata" / "qpack_sections.txt";
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read fixture " << path;
  std::vector<publishedSection> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string kind, hex, field;
    words >> kind >> hex >> field;
    // The search starts at 1, so a name is never empty. For `:status=200` it finds 7, giving the
    // name `:status` and the value `200`.
    const size_t eq = field.find('=', 1);
    out.push_back({kind == "encode", FromHex(hex),
                   HeaderField{.Name = field.substr(0, eq), .Value = field.substr(eq + 1)}});
  }
  return out;
}

TEST(Http3QPACKTest, PublishedSections) {
  const auto sections = loadSections();
  ASSERT_EQ(sections.size(), 5u);
  Decoder dec;
  for (const publishedSection& s : sections) {
    SCOPED_TRACE(s.field.Name);
    auto got = dec.DecodeFull(s.section);
    ASSERT_OK(got);
    EXPECT_EQ(*got, std::vector<HeaderField>{s.field});
    if (s.encode) {
      EXPECT_EQ(encode({s.field}), s.section);
    }
  }
}

TEST(Http3QPACKTest, RoundTripsStaticEntriesAndEveryByte) {
  Decoder dec;
  // The static table as the decoder reads it, one indexed field line each (RFC 9204, A: 99
  // entries, 0 ":authority" to 98 "x-frame-options: sameorigin").
  std::vector<HeaderField> table;
  for (uint8_t index = 0; index < 99; ++index) {
    base::Bytes section{0x00, 0x00};
    // 0xc0 marks an indexed line into the static table and leaves six bits for the index. Index 62
    // still fits, as 0xfe.
    if (index < 63) {
      section.push_back(0xc0 | index);
    } else {
      // Six one-bits mean 63 plus what follows: index 63 is ff 00 and index 98 is ff 23, since 98
      // - 63 = 35.
      section.push_back(0xff);
      section.push_back(static_cast<uint8_t>(index - 63));
    }
    auto got = dec.DecodeFull(section);
    ASSERT_OK(got);
    ASSERT_EQ(got->size(), 1u);
    table.push_back((*got)[0]);
  }
  EXPECT_EQ(table[0], (HeaderField{.Name = ":authority", .Value = ""}));
  EXPECT_EQ(table[17], (HeaderField{.Name = ":method", .Value = "GET"}));
  EXPECT_EQ(table[98], (HeaderField{.Name = "x-frame-options", .Value = "sameorigin"}));

  for (const HeaderField& entry : table) {
    SCOPED_TRACE(entry.Name + ": " + entry.Value);
    auto back = dec.DecodeFull(encode({entry}));
    ASSERT_OK(back);
    EXPECT_EQ(*back, std::vector<HeaderField>{entry});
  }
  // One section with all static entries, and one field per byte value, some never indexed.
  auto all = dec.DecodeFull(encode(table));
  ASSERT_OK(all);
  EXPECT_EQ(*all, table);
  std::vector<HeaderField> bytes;
  // Values such as "a\0z" show that lengths are kept rather than C strings. Field equality
  // includes NeverIndex, so the flag set on 0, 3, 6 up to 255 has to survive the round trip too.
  for (int b = 0; b < 256; ++b) {
    bytes.push_back(HeaderField{.Name = "x-byte",
                                .Value = std::string("a") + static_cast<char>(b) + "z",
                                .NeverIndex = b % 3 == 0});
  }
  auto got = dec.DecodeFull(encode(bytes));
  ASSERT_OK(got);
  EXPECT_EQ(*got, bytes);
}

TEST(Http3QPACKTest, EncoderResetStartsAFreshSection) {
  Encoder enc;
  enc.WriteField({.Name = ":status", .Value = "200"});
  base::Bytes first;
  ASSERT_OK(enc.Close(first));
  enc.Reset();
  enc.WriteField({.Name = "cache-control", .Value = "no-cache"});
  base::Bytes second = {0xaa};  // appended to what the caller has
  ASSERT_OK(enc.Close(second));
  // After the two prefix bytes, d9 is 0xc0 | 25 and e7 is 0xc0 | 39, the static entries of the two
  // fields. Had Reset kept the first field, `second` would hold d9 as well.
  EXPECT_EQ(first, FromHex("0000d9"));
  EXPECT_EQ(second, FromHex("aa0000e7"));
}

// An integer with an N-bit prefix (RFC 9204, 4.1.1) after the given high bits.
void appendPrefixed(base::Bytes& b, uint8_t high, int bits, uint64_t v) {
  // Example: 257 after 0x20 with 3 bits. The first byte is 0x27, 250 remains, its low seven bits
  // go out as 0xfa, and the rest as 0x01.
  const uint64_t max = (uint64_t{1} << bits) - 1;
  // A value equal to `max` must take the long form, because a prefix of all ones announces more
  // bytes: 7 in 3 bits is 27 00.
  if (v < max) {
    b.push_back(static_cast<uint8_t>(high | v));
    return;
  }
  b.push_back(static_cast<uint8_t>(high | max));
  v -= max;
  while (v >= 0x80) {
    b.push_back(static_cast<uint8_t>(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  b.push_back(static_cast<uint8_t>(v));
}

TEST(Http3QPACKTest, RefusesWhatTheLibraryRefuses) {
  base::Bytes long_name = {0x00, 0x00};
  appendPrefixed(long_name, 0x20, 3, 257);  // literal name, no Huffman
  long_name.insert(long_name.end(), 257, 'a');
  long_name.push_back(0x00);
  base::Bytes long_value = {0x00, 0x00};
  appendPrefixed(long_value, 0x50, 4, 1);  // ":path" name reference
  appendPrefixed(long_value, 0x00, 7, 65537);
  long_value.insert(long_value.end(), 65537, 'v');

  // Claims 70000 value bytes but supplies one. The limit has to be checked on the announced
  // length, or the error would be the one for a cut section.
  base::Bytes far_length = {0x00, 0x00, 0x51};
  appendPrefixed(far_length, 0x00, 7, 70000);
  far_length.push_back('/');

  struct Case {
    const char* name;
    base::Bytes section;
    const char* error;
  };
  // In the index case, ff 24 is 63 + 36 = 99, one past the last static entry. In "length past the
  // end", 0b announces 11 bytes where two follow.
  const Case cases[] = {
      {"non-zero required insert count", FromHex("0100d9"), "DECOMPRESSION_FAILED"},
      {"dynamic table reference", FromHex("000080"), "DECOMPRESSION_FAILED"},
      {"post-base reference", FromHex("000010"), "DECOMPRESSION_FAILED"},
      {"static index 99", FromHex("0000ff24"), "DECOMPRESSION_FAILED"},
      {"Huffman padding of zeros", FromHex("0000518160"), "DECOMPRESSION_FAILED"},
      {"Huffman EOS", FromHex("00005184ffffffff"), "DECOMPRESSION_FAILED"},
      {"integer past 62 bits", FromHex("0000ffffffffffffffffffff01"), "DECOMPRESSION_FAILED"},
      {"prefix cut", FromHex("00"), "DECOMPRESSION_FAILED"},
      {"empty", {}, "DECOMPRESSION_FAILED"},
      {"length past the end", FromHex("0000510b2f69"), "DECOMPRESSION_FAILED"},
      {"length past the end and the value limit", far_length, "HEADER_TOO_LARGE"},
      {"literal name of 257 bytes", long_name, "HEADER_TOO_LARGE"},
      {"value of 65537 bytes", long_value, "HEADER_TOO_LARGE"},
  };
  // Shared by the cases on purpose: a case can only show its own error if the decoder was renewed
  // after the one before.
  Decoder dec;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = dec.DecodeFull(c.section);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
  }
  // The decoder is still sound after every refusal.
  auto after = dec.DecodeFull(FromHex("0000d9"));
  ASSERT_OK(after);
  EXPECT_EQ(after->at(0).Value, "200");
}

}  // namespace
}  // namespace quic::http3
