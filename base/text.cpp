/*
 * Turns durations and bytes into readable text, and escapes JSON text further. DurationString
 * fills a buffer from its end towards its start, so the Write helpers take the current start and
 * return the new one. Quote walks its input one UTF-8 sequence at a time, with DecodeRune judging
 * the bytes and AppendEscapedRune choosing how to write them. The hex functions share HexOf, and
 * EscapeHTMLInJSON works on its own.
 */
#include "base/text.h"

#include <array>
#include <cstdint>

namespace base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes the `prec` lowest decimal digits of `v` as a fraction ending at `end`, leaving out
// trailing zeros (and the point when all are zero). Returns the new start and v without them.
char* WriteFraction(char* end, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    // Digits come lowest first, so zeros are skipped until the first other digit. With v = 1500
    // and prec = 3 this writes ".5" and leaves v = 1.
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

char* WriteDecimal(char* end, uint64_t v) {
  // Runs at least once, so zero is written as "0".
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

char* WriteText(char* end, std::string_view text) {
  end -= text.size();
  text.copy(end, text.size());
  return end;
}

// Decodes one UTF-8 sequence at the start of `s`. Returns the rune and its length, or length 0
// when the bytes are not a valid, shortest-form encoding of a scalar value.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  // Needs at least one byte; Quote calls it only while text is left.
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t r;
  char32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    // min is the smallest value that needs this length: the bytes c0 80 decode to 0, below 0x80,
    // and are refused.
    len = 2, r = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, r = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < len) return {0, 0};
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xc0) != 0x80) return {0, 0};
    // Each following byte adds six bits: e2 82 ac goes from 0x2 through 0x82 to 0x20ac.
    r = (r << 6) | (b & 0x3f);
  }
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return {0, 0};
  return {r, len};
}

void AppendHexDigits(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(v >> shift) & 0xf];
}

void AppendEscapedRune(std::string& out, char32_t r, std::string_view encoded) {
  // These would end or alter the quoted text, so they are escaped before the printable test can
  // copy them.
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrintRune(r)) {
    out += encoded;
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    AppendHexDigits(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHexDigits(out, r, 4);
  } else {
    out += "\\U";
    AppendHexDigits(out, r, 8);
  }
}

std::string HexOf(std::string_view data, std::string_view prefix) {
  // Empty input gives an empty text even with a prefix, not "0x" alone.
  if (data.empty()) return {};
  std::string out(prefix);
  out.reserve(prefix.size() + 2 * data.size());
  for (char c : data) AppendHexDigits(out, static_cast<uint8_t>(c), 2);
  return out;
}

std::string_view AsText(ByteSpan data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

}  // namespace

std::string DurationString(Duration d) {
  // Room for "-2562047h47m16.854775808s", the longest duration there is.
  std::array<char, 32> buf;
  char* const end = buf.data() + buf.size();
  char* w = end;
  const bool negative = d.count() < 0;
  // Through unsigned arithmetic so that the most negative value has a magnitude too.
  uint64_t u = static_cast<uint64_t>(d.count());
  if (negative) u = 0 - u;

  constexpr uint64_t kSecond = 1'000'000'000;
  if (u == 0) return "0s";
  if (u < kSecond) {
    w = WriteText(w, "s");
    int prec;
    if (u < 1'000) {
      prec = 0;
      w = WriteText(w, "n");
    } else if (u < 1'000'000) {
      prec = 3;
      w = WriteText(w, "\u00b5");
    } else {
      prec = 6;
      w = WriteText(w, "m");
    }
    w = WriteFraction(w, u, prec);
    w = WriteDecimal(w, u);
  } else {
    w = WriteText(w, "s");
    // For 90.5 seconds the fraction step leaves u = 90, then 30 is written and u becomes 1, giving
    // "1m30.5s".
    w = WriteFraction(w, u, 9);
    w = WriteDecimal(w, u % 60);
    u /= 60;
    if (u > 0) {
      w = WriteText(w, "m");
      w = WriteDecimal(w, u % 60);
      u /= 60;
      // Minutes are already written by now, so an exact hour reads "1h0m0s".
      if (u > 0) {
        w = WriteText(w, "h");
        w = WriteDecimal(w, u);
      }
    }
  }
  if (negative) *--w = '-';
  return std::string(w, end);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto [rune, len] = DecodeRune(s);
    if (len == 0) {
      out += "\\x";
      AppendHexDigits(out, static_cast<uint8_t>(s[0]), 2);
      // Only one byte is dropped, so decoding resumes at the next one and valid text after a bad
      // byte survives.
      s.remove_prefix(1);
      continue;
    }
    AppendEscapedRune(out, rune, s.substr(0, len));
    s.remove_prefix(len);
  }
  out += '"';
  return out;
}

std::string Hex(ByteSpan data) { return HexOf(AsText(data), ""); }
std::string Hex(std::string_view data) { return HexOf(data, ""); }
std::string HexPrefixed(ByteSpan data) { return HexOf(AsText(data), "0x"); }
std::string HexPrefixed(std::string_view data) { return HexOf(data, "0x"); }

std::string EscapeHTMLInJSON(const std::string& plain) {
  std::string out;
  out.reserve(plain.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    char c = plain[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (std::string_view(plain).substr(i, 3) == "\xE2\x80\xA8") {
      out += "\\u2028";
      // With the loop's own step this skips all three bytes of the sequence.
      i += 2;
    } else if (std::string_view(plain).substr(i, 3) == "\xE2\x80\xA9") {
      out += "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace base
