#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace p2p::multiformats {

// base58btc (Bitcoin alphabet) without a multibase prefix: the text form of peer IDs and of
// version-0 CIDs.
[[nodiscard]] std::string EncodeBase58(base::ByteSpan data);
[[nodiscard]] base::Result<base::Bytes> DecodeBase58(std::string_view text);

}  // namespace p2p::multiformats
