/*
 * Compares the text helpers' output with exact strings. Durations and quoting run through tables
 * of input and wanted text, where a failing row prints its own input; hex and JSON escaping use
 * direct calls. The inputs lean towards the borders: unit changes, the extremes of the integer
 * types, malformed UTF-8 and empty input.
 */
#include "base/text.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(DurationStringTest, MatchesTheMessageFormat) {
  struct Case {
    Duration in;
    const char* want;
  };
  // Rows sit on both sides of a unit change: 999'999'999 ns still prints in ms, one more gives
  // "1s". From a minute up the smaller units are printed even when zero, as in "1h0m0s". The
  // magnitude of Duration::min() is one above max(), so it has no positive counterpart in the same
  // type.
  const Case cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1'000), "1\u00b5s"},
      {nanoseconds(1'500), "1.5\u00b5s"},
      {nanoseconds(1'001), "1.001\u00b5s"},
      {microseconds(1'500), "1.5ms"},
      {nanoseconds(1'000'001), "1.000001ms"},
      {milliseconds(100), "100ms"},
      {nanoseconds(999'999'999), "999.999999ms"},
      {seconds(1), "1s"},
      {seconds(1) + nanoseconds(1), "1.000000001s"},
      {seconds(61), "1m1s"},
      {seconds(90), "1m30s"},
      {minutes(60), "1h0m0s"},
      {hours(2), "2h0m0s"},
      {hours(1) + milliseconds(500), "1h0m0.5s"},
      {hours(1) + minutes(1) + milliseconds(1'500), "1h1m1.5s"},
      {seconds(-5), "-5s"},
      {microseconds(-1'500), "-1.5ms"},
      {nanoseconds(-1), "-1ns"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DurationString(c.in), c.want) << c.in.count() << "ns";
  }
}

TEST(QuoteTest, EscapesLikePercentQ) {
  struct Case {
    std::string_view in;
    const char* want;
  };
  // The row with "\0" passes its length, because a string_view built from the bare literal would
  // end at the NUL. "\xf4\x90\x80\x80" would decode to 0x110000, just past the last code point,
  // U+10FFFF.
  const Case cases[] = {
      {"", R"("")"},
      {"/p2p/1.0.0", R"("/p2p/1.0.0")"},
      {R"(say "hi" \ bye's)", R"("say \"hi\" \\ bye's")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      // Bytes that are not UTF-8, one escape per byte: lone, truncated, overlong, surrogate.
      {"\xff", R"("\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Printable runes stay, including the replacement character itself.
      {"h\u00e9llo \u65e5\u672c \U0001f600 \ufffd",
       "\"h\u00e9llo \u65e5\u672c \U0001f600 \ufffd\""},
      // Valid but not printable: C1 control, no-break space, format characters, private use,
      // unassigned.
      {"\u0080", R"("\u0080")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad\u200b\u2028", R"("\u00ad\u200b\u2028")"},
      {"\ue000", R"("\ue000")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
  };
  for (const Case& c : cases) {
    // The raw bytes in hex identify the failing row even where the input cannot be displayed.
    EXPECT_EQ(Quote(c.in), c.want) << Hex(c.in);
  }
}

TEST(HexTest, BytesAndIntegers) {
  // The leading zero byte must show as "00": byte hex has two digits per byte, whereas integer hex
  // drops leading zeros.
  const Bytes bytes = {0x00, 0xab, 0x10};
  EXPECT_EQ(Hex(bytes), "00ab10");
  EXPECT_EQ(HexPrefixed(bytes), "0x00ab10");
  EXPECT_EQ(Hex(ByteSpan{}), "");
  EXPECT_EQ(HexPrefixed(ByteSpan{}), "");
  EXPECT_EQ(Hex(std::string_view("hi")), "6869");
  EXPECT_EQ(HexPrefixed(std::string_view("")), "");

  EXPECT_EQ(Hex(255), "ff");
  EXPECT_EQ(HexPrefixed(255), "0xff");
  EXPECT_EQ(Hex(0), "0");
  EXPECT_EQ(HexPrefixed(0), "0x0");
  EXPECT_EQ(Hex(-255), "-ff");
  EXPECT_EQ(HexPrefixed(-255), "-0xff");
  // uint8_t is a character type in C++; it must still print as a number.
  EXPECT_EQ(Hex(uint8_t{10}), "a");
  EXPECT_EQ(HexPrefixed(uint64_t{0x1a2b3c4d}), "0x1a2b3c4d");
  EXPECT_EQ(Hex(std::numeric_limits<uint64_t>::max()), "ffffffffffffffff");
  // The magnitude is 2^63, which int64_t cannot hold as a positive value.
  EXPECT_EQ(Hex(std::numeric_limits<int64_t>::min()), "-8000000000000000");
}

TEST(EscapeHTMLInJSONTest, EscapesOnlyTheFiveCharacters) {
  EXPECT_EQ(EscapeHTMLInJSON(R"({"a":"<b>&c"})"), R"({"a":"\u003cb\u003e\u0026c"})");
  // The input is the UTF-8 form of U+2028 and U+2029: three bytes each become one six-character
  // escape.
  EXPECT_EQ(EscapeHTMLInJSON("\"\xE2\x80\xA8\xE2\x80\xA9\""), R"("\u2028\u2029")");
  EXPECT_EQ(EscapeHTMLInJSON(R"({"plain":1})"), R"({"plain":1})");
}

}  // namespace
}  // namespace base
