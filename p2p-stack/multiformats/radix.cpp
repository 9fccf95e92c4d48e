/*
 * Converts bytes to text and back in two ways. EncodeBits and DecodeBits pass the data through a
 * small bit accumulator in one sweep. EncodeNumber and DecodeNumber treat it as one big integer
 * and update the digits found so far for each input unit, so their cost grows with the square of
 * the length. Both decoders look characters up in a DigitTable built for the call and stop at the
 * first one without a digit.
 */
#include "p2p-stack/multiformats/radix.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

namespace p2p::multiformats {
namespace {

// Maps each character to its digit, or -1. With `any_case`, both cases of a letter map.
std::array<int, 256> DigitTable(std::string_view chars, bool any_case) {
  std::array<int, 256> table;
  table.fill(-1);
  for (size_t i = 0; i < chars.size(); ++i) {
    const auto c = static_cast<unsigned char>(chars[i]);
    table[c] = static_cast<int>(i);
    if (any_case) {
      table[static_cast<unsigned char>(std::tolower(c))] = static_cast<int>(i);
      table[static_cast<unsigned char>(std::toupper(c))] = static_cast<int>(i);
    }
  }
  return table;
}

base::Error InvalidCharacter(char c, size_t pos) {
  return base::Error(fmt::format("invalid character {:?} at position {}", c, pos));
}

}  // namespace

std::string EncodeBits(base::ByteSpan data, const BitAlphabet& alphabet) {
  std::string out;
  // The division rounds up to whole characters. The extra 8 covers the padding, since a group is
  // at most 8 characters long.
  out.reserve((data.size() * 8 + alphabet.bits - 1) / alphabet.bits + 8);
  const unsigned mask = (1u << alphabet.bits) - 1;
  unsigned acc = 0;
  int have = 0;
  for (uint8_t b : data) {
    // Bits already written stay in acc and fall off its top, which is well defined for unsigned;
    // the mask below hides them until then.
    acc = (acc << 8) | b;
    have += 8;
    while (have >= alphabet.bits) {
      have -= alphabet.bits;
      out.push_back(alphabet.chars[(acc >> have) & mask]);
    }
  }
  // The last bits are filled up with zeros on the right. At 5 bits per character the byte 0xff
  // gives 31, then its remaining 111 becomes 11100, or 28.
  if (have > 0) out.push_back(alphabet.chars[(acc << (alphabet.bits - have)) & mask]);
  if (alphabet.pad) {
    // A group is the smallest whole number of characters that ends on a byte boundary.
    size_t group = 1;
    while ((group * alphabet.bits) % 8 != 0) ++group;
    while (out.size() % group != 0) out.push_back('=');
  }
  return out;
}

base::Result<base::Bytes> DecodeBits(std::string_view text, const BitAlphabet& alphabet) {
  const std::array<int, 256> digits = DigitTable(alphabet.chars, alphabet.any_case);
  if (alphabet.pad) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  }
  base::Bytes out;
  out.reserve(text.size() * alphabet.bits / 8);
  unsigned acc = 0;
  int have = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int d = digits[static_cast<unsigned char>(text[i])];
    if (d < 0) return std::unexpected(InvalidCharacter(text[i], i));
    acc = (acc << alphabet.bits) | static_cast<unsigned>(d);
    have += alphabet.bits;
    // One test is enough where EncodeBits needs a loop: have is below 8 before the addition, so a
    // character of up to 8 bits completes at most one byte.
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<uint8_t>(acc >> have));
    }
    acc &= (1u << have) - 1;
  }
  // Left-over bits fill at most a partial character; a whole spare character means the text
  // was cut in the middle of a group.
  if (have >= alphabet.bits) {
    // One base32 character leaves 5 bits and fails; two leave 2 bits after a whole byte and pass.
    // The size reported excludes stripped padding.
    return std::unexpected(base::Error(fmt::format("invalid length {}", text.size())));
  }
  return out;
}

std::string EncodeNumber(base::ByteSpan data, const NumberAlphabet& alphabet) {
  const auto radix = static_cast<unsigned>(alphabet.chars.size());
  const size_t zeros =
      std::find_if(data.begin(), data.end(), [](uint8_t b) { return b != 0; }) - data.begin();
  // Digits of the number, least significant first.
  std::vector<uint8_t> digits;
  digits.reserve(data.size() * 2);
  for (size_t i = zeros; i < data.size(); ++i) {
    // Multiplies the number so far by 256 and adds this byte, carrying from the lowest digit up.
    // In base58 the bytes 1, 0 give the digit 1, then 256 = 4 * 58 + 24, stored as 24, 4.
    unsigned carry = data[i];
    for (uint8_t& d : digits) {
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<uint8_t>(carry % radix);
      carry /= radix;
    }
    while (carry > 0) {
      digits.push_back(static_cast<uint8_t>(carry % radix));
      carry /= radix;
    }
  }
  std::string out(zeros, alphabet.chars[0]);
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(alphabet.chars[*it]);
  return out;
}

base::Result<base::Bytes> DecodeNumber(std::string_view text, const NumberAlphabet& alphabet) {
  const std::array<int, 256> digits = DigitTable(alphabet.chars, alphabet.any_case);
  const auto radix = static_cast<unsigned>(alphabet.chars.size());
  size_t zeros = 0;
  while (zeros < text.size() && digits[static_cast<unsigned char>(text[zeros])] == 0) ++zeros;
  // Bytes of the number, least significant first.
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size());
  for (size_t i = zeros; i < text.size(); ++i) {
    const int d = digits[static_cast<unsigned char>(text[i])];
    if (d < 0) return std::unexpected(InvalidCharacter(text[i], i));
    // The reverse of EncodeNumber: multiplies by the radix, adds the digit and carries in bytes.
    // The base58 digits 4, 24 give 4 * 58 + 24 = 256, stored as 0, 1.
    unsigned carry = static_cast<unsigned>(d);
    for (uint8_t& b : bytes) {
      carry += static_cast<unsigned>(b) * radix;
      b = static_cast<uint8_t>(carry);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<uint8_t>(carry));
      carry >>= 8;
    }
  }
  base::Bytes out(zeros, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace p2p::multiformats
