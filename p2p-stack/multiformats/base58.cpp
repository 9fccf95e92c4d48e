/*
 * Converts base58btc text through the shared number codec; empty data encodes to empty text, but
 * empty text is refused when decoding.
 */
#include "p2p-stack/multiformats/base58.h"

#include "p2p-stack/multiformats/radix.h"

namespace p2p::multiformats {
std::string EncodeBase58(base::ByteSpan data) { return EncodeNumber(data, kBase58BtcAlphabet); }

base::Result<base::Bytes> DecodeBase58(std::string_view text) {
  if (text.empty()) return std::unexpected(base::Error("empty base58 text"));
  return DecodeNumber(text, kBase58BtcAlphabet);
}

}  // namespace p2p::multiformats
