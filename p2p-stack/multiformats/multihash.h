#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace p2p::multiformats {

// Multihash function codes this stack produces or names.
inline constexpr uint64_t kIdentity = 0x00;
inline constexpr uint64_t kSha1 = 0x11;
inline constexpr uint64_t kSha2_256 = 0x12;
inline constexpr uint64_t kSha2_512 = 0x13;

// The registered name of a hash code ("sha2-256"), or "" for a code this layer does not name.
[[nodiscard]] std::string_view MultihashName(uint64_t code);

struct DecodedMultihash {
  uint64_t code = 0;
  base::ByteSpan digest;  // borrowed from the decoded buffer
};

// Reads one multihash at the front of `in` and returns its total size in bytes.
[[nodiscard]] base::Result<size_t> ReadMultihash(base::ByteSpan in);

// Decodes `in` as exactly one multihash: code, length, and a digest of that length with nothing
// after it. Any code is accepted, so hashes of functions this layer cannot compute still parse.
[[nodiscard]] base::Result<DecodedMultihash> DecodeMultihash(base::ByteSpan in);

// The multihash of an existing digest.
[[nodiscard]] base::Bytes EncodeMultihash(uint64_t code, base::ByteSpan digest);

// Hashes `data` with `code` (identity, sha2-256 or sha2-512) at the function's default length.
[[nodiscard]] base::Result<base::Bytes> MultihashSum(uint64_t code, base::ByteSpan data);

}  // namespace p2p::multiformats
