#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace p2p::multiformats {

// A multibase encoding, named by its prefix character.
enum class Encoding : char {
  kBase2 = '0',
  kBase8 = '7',
  kBase10 = '9',
  kBase16 = 'f',
  kBase16Upper = 'F',
  kBase32 = 'b',
  kBase32Upper = 'B',
  kBase32Pad = 'c',
  kBase32PadUpper = 'C',
  kBase32Hex = 'v',
  kBase32HexUpper = 'V',
  kBase32HexPad = 't',
  kBase32HexPadUpper = 'T',
  kBase32Z = 'h',
  kBase36 = 'k',
  kBase36Upper = 'K',
  kBase58Flickr = 'Z',
  kBase58Btc = 'z',
  kBase64 = 'm',
  kBase64Pad = 'M',
  kBase64Url = 'u',
  kBase64UrlPad = 'U',
};

// The encoding's registered name ("base32", "base58btc", ...).
[[nodiscard]] std::string_view EncodingName(Encoding encoding);
// The encoding registered under `name`, if this layer knows it.
[[nodiscard]] std::optional<Encoding> EncodingWithName(std::string_view name);

// The prefix character followed by `data` in that encoding.
[[nodiscard]] std::string MultibaseEncode(Encoding encoding, base::ByteSpan data);

struct MultibaseDecoded {
  Encoding encoding;
  base::Bytes data;
};
// Reads the prefix and decodes the rest. Letter case is ignored where the encoding's alphabet
// has only one case of each letter (base16, base32, base36).
[[nodiscard]] base::Result<MultibaseDecoded> MultibaseDecode(std::string_view text);

}  // namespace p2p::multiformats
