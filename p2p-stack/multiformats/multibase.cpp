/*
 * Encodes and decodes text that names its own base with its first character. One table ties each
 * prefix to a registered name and an alphabet, and the lookups by prefix and by name both scan it.
 * The kind of alphabet stored in a row selects the codec: one for bases with a whole number of
 * bits per character, the other for bases that treat the data as one large number.
 */
#include "p2p-stack/multiformats/multibase.h"

#include <variant>

#include <fmt/format.h>

#include "p2p-stack/multiformats/radix.h"

namespace p2p::multiformats {
namespace {

constexpr std::string_view kRfc4648Base32 = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kRfc4648Base32Upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kBase32HexLower = "0123456789abcdefghijklmnopqrstuv";
constexpr std::string_view kBase32HexUpperChars = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
constexpr std::string_view kBase64Std =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64UrlChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The variant's type carries the choice of codec, so no separate flag has to agree with it.
struct EncodingInfo {
  Encoding encoding;
  std::string_view name;
  std::variant<BitAlphabet, NumberAlphabet> alphabet;
};

// Each enumerator of Encoding has one row here, and a new one needs a row too, since encoding
// relies on finding it. In the bit rows the number is the bits per character, 5 for 32 symbols,
// and the flag after it is set only for the padded variants. The last flag is set only where the
// alphabet has a single letter case.
constexpr EncodingInfo kEncodings[] = {
    {Encoding::kBase2, "base2", BitAlphabet{"01", 1, false, false}},
    {Encoding::kBase8, "base8", BitAlphabet{"01234567", 3, false, false}},
    {Encoding::kBase10, "base10", NumberAlphabet{"0123456789", false}},
    {Encoding::kBase16, "base16", BitAlphabet{"0123456789abcdef", 4, false, true}},
    {Encoding::kBase16Upper, "base16upper", BitAlphabet{"0123456789ABCDEF", 4, false, true}},
    {Encoding::kBase32, "base32", BitAlphabet{kRfc4648Base32, 5, false, true}},
    {Encoding::kBase32Upper, "base32upper", BitAlphabet{kRfc4648Base32Upper, 5, false, true}},
    {Encoding::kBase32Pad, "base32pad", BitAlphabet{kRfc4648Base32, 5, true, true}},
    {Encoding::kBase32PadUpper, "base32padupper", BitAlphabet{kRfc4648Base32Upper, 5, true, true}},
    {Encoding::kBase32Hex, "base32hex", BitAlphabet{kBase32HexLower, 5, false, true}},
    {Encoding::kBase32HexUpper, "base32hexupper",
     BitAlphabet{kBase32HexUpperChars, 5, false, true}},
    {Encoding::kBase32HexPad, "base32hexpad", BitAlphabet{kBase32HexLower, 5, true, true}},
    {Encoding::kBase32HexPadUpper, "base32hexpadupper",
     BitAlphabet{kBase32HexUpperChars, 5, true, true}},
    {Encoding::kBase32Z, "base32z",
     BitAlphabet{"ybndrfg8ejkmcpqxot1uwisza345h769", 5, false, false}},
    {Encoding::kBase36, "base36", NumberAlphabet{"0123456789abcdefghijklmnopqrstuvwxyz", true}},
    {Encoding::kBase36Upper, "base36upper",
     NumberAlphabet{"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ", true}},
    {Encoding::kBase58Flickr, "base58flickr",
     NumberAlphabet{"123456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ", false}},
    {Encoding::kBase58Btc, "base58btc", kBase58BtcAlphabet},
    {Encoding::kBase64, "base64", BitAlphabet{kBase64Std, 6, false, false}},
    {Encoding::kBase64Pad, "base64pad", BitAlphabet{kBase64Std, 6, true, false}},
    {Encoding::kBase64Url, "base64url", BitAlphabet{kBase64UrlChars, 6, false, false}},
    {Encoding::kBase64UrlPad, "base64urlpad", BitAlphabet{kBase64UrlChars, 6, true, false}},
};

// Returns null for a value without a row. Decoding depends on that, as it casts whatever character
// comes first to Encoding; the cast is well defined because the enum's underlying type is char.
const EncodingInfo* Find(Encoding encoding) {
  for (const EncodingInfo& info : kEncodings) {
    if (info.encoding == encoding) return &info;
  }
  return nullptr;
}

}  // namespace

std::string_view EncodingName(Encoding encoding) {
  const EncodingInfo* info = Find(encoding);
  return info ? info->name : std::string_view("unknown");
}

std::optional<Encoding> EncodingWithName(std::string_view name) {
  for (const EncodingInfo& info : kEncodings) {
    // The match is exact, letter case included.
    if (info.name == name) return info.encoding;
  }
  return std::nullopt;
}

std::string MultibaseEncode(Encoding encoding, base::ByteSpan data) {
  const EncodingInfo* info = Find(encoding);
  // The enumerator's value is the prefix character itself.
  std::string out(1, static_cast<char>(encoding));
  if (const auto* bits = std::get_if<BitAlphabet>(&info->alphabet)) {
    out += EncodeBits(data, *bits);
  } else {
    out += EncodeNumber(data, std::get<NumberAlphabet>(info->alphabet));
  }
  return out;
}

base::Result<MultibaseDecoded> MultibaseDecode(std::string_view text) {
  // Must come first, because front() on an empty view is undefined.
  if (text.empty()) return std::unexpected(base::Error("empty multibase text"));
  const EncodingInfo* info = Find(static_cast<Encoding>(text.front()));
  if (info == nullptr) {
    return std::unexpected(base::Error(fmt::format("unknown multibase prefix {:?}", text.front())));
  }
  // Positions in later errors therefore count from after the prefix: in "z0OIl" the bad "0" is at
  // position 0.
  text.remove_prefix(1);
  base::Result<base::Bytes> data =
      std::holds_alternative<BitAlphabet>(info->alphabet)
          ? DecodeBits(text, std::get<BitAlphabet>(info->alphabet))
          : DecodeNumber(text, std::get<NumberAlphabet>(info->alphabet));
  if (!data) {
    // Puts the base's name in front, as in "base16: invalid length 1".
    return std::unexpected(base::Wrap(std::move(data).error(), fmt::format("{}", info->name)));
  }
  return MultibaseDecoded{.encoding = info->encoding, .data = std::move(*data)};
}

}  // namespace p2p::multiformats
