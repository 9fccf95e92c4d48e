#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

// The two families of text encodings behind multibase and base58btc. Internal to this folder.
namespace p2p::multiformats {

// An alphabet of 2^bits characters read as a bit stream, most significant bit first (base2,
// base8, base16, base32, base64). `pad` adds '=' up to a whole group of characters.
struct BitAlphabet {
  std::string_view chars;
  int bits;
  bool pad;
  bool any_case;  // decoding accepts either letter case
};
[[nodiscard]] std::string EncodeBits(base::ByteSpan data, const BitAlphabet& alphabet);
[[nodiscard]] base::Result<base::Bytes> DecodeBits(std::string_view text,
                                                   const BitAlphabet& alphabet);

// An alphabet whose text is the data read as one big-endian number (base10, base36, base58);
// each leading zero byte shows as one leading chars[0].
struct NumberAlphabet {
  std::string_view chars;
  bool any_case;
};
[[nodiscard]] std::string EncodeNumber(base::ByteSpan data, const NumberAlphabet& alphabet);
[[nodiscard]] base::Result<base::Bytes> DecodeNumber(std::string_view text,
                                                     const NumberAlphabet& alphabet);

inline constexpr NumberAlphabet kBase58BtcAlphabet{
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz", false};

}  // namespace p2p::multiformats
