#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/result.h"

namespace p2p::multiformats {

// Unsigned LEB128 varints as multiformats use them: at most 9 bytes (63 bits) and always
// minimally encoded, so every value has exactly one wire form and IDs compare byte-wise.
inline constexpr size_t kMaxVarintLen = 9;

// Number of bytes AppendUvarint writes for `value`.
[[nodiscard]] size_t UvarintSize(uint64_t value);

// Appends the varint of `value` (values of 2^63 and above are not representable and must not
// be passed; every caller holds codes and lengths far below that).
void AppendUvarint(base::Bytes& out, uint64_t value);
// Writes the varint of `value` at the front of `out`, which holds at least UvarintSize(value)
// bytes, and returns how many it wrote: for callers that size one buffer for several fields.
size_t PutUvarint(std::span<uint8_t> out, uint64_t value);

struct Uvarint {
  uint64_t value = 0;
  size_t size = 0;  // bytes consumed
};

// Reads one varint from the front of `in`. Fails on a truncated, over-long or non-minimal form.
[[nodiscard]] base::Result<Uvarint> ReadUvarint(base::ByteSpan in);

}  // namespace p2p::multiformats
