/*
 * Writes bytes as colon-joined hex pairs and reads them back. Decoding has two stages: the public
 * function checks colons by position and strips them, then DecodeHex checks and pairs the digits.
 * A misplaced colon is therefore reported ahead of any bad digit.
 */
#include "p2p-stack/p2p/transport/webrtc/hex.h"

#include <fmt/format.h>

#include <optional>

namespace p2p::webrtc {
namespace {

std::optional<uint8_t> HexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

base::Result<base::Bytes> DecodeHex(std::string_view digits) {
  // A bad digit anywhere is reported before an odd count, as the more specific fault.
  for (const char c : digits) {
    if (!HexDigit(c)) {
      return std::unexpected(
          base::Error(fmt::format("invalid hex digit 0x{:02x}", static_cast<unsigned char>(c))));
    }
  }
  if (digits.size() % 2 != 0) return std::unexpected(base::Error("odd length hex string"));
  base::Bytes out;
  out.reserve(digits.size() / 2);
  for (size_t i = 0; i < digits.size(); i += 2) {
    // The loop above has vetted every character and the count is even, so both lookups hold a
    // value: 'a' and '1' give 0xa1.
    out.push_back(static_cast<uint8_t>(*HexDigit(digits[i]) << 4 | *HexDigit(digits[i + 1])));
  }
  return out;
}

}  // namespace

std::string encodeInterspersedHex(base::ByteSpan data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Must precede the reserve, where 0 * 3 - 1 would wrap to a huge size.
  if (data.empty()) return out;
  out.reserve(data.size() * 3 - 1);
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

base::Result<base::Bytes> decodeInterspersedHexFromASCIIString(std::string_view text) {
  std::string digits;
  digits.reserve(text.size() - text.size() / 3);
  for (size_t i = 0; i < text.size(); ++i) {
    const bool separator_place = i % 3 == 2;
    // One comparison catches both faults: "ab01" fails at index 2 for lacking a colon, "a:b" at
    // index 1 for having one.
    if (separator_place != (text[i] == ':')) {
      return std::unexpected(base::Error("unexpected character in interspersed hex string"));
    }
    if (!separator_place) digits.push_back(text[i]);
  }
  return DecodeHex(digits);
}

}  // namespace p2p::webrtc
