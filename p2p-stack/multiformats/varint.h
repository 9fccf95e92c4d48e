#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/full_io.h"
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

// Reads one varint from `source` (anything whose Read(span) returns Result<size_t>) a byte at a
// time, so that nothing after it is consumed; a length prefix above `max` fails with
// `too_large` as soon as that is certain, before anything more is read.
template <typename Source>
[[nodiscard]] base::Result<uint64_t> ReadUvarintFrom(Source& source, uint64_t max,
                                                     const base::Error& too_large) {
  uint64_t value = 0;
  for (size_t i = 0; i < kMaxVarintLen; ++i) {
    uint8_t b[1] = {};
    if (auto r = base::ReadFull(source, b); !r) return std::unexpected(r.error());
    value |= static_cast<uint64_t>(b[0] & 0x7f) << (7 * i);
    if (value > max) return std::unexpected(too_large);
    if ((b[0] & 0x80) == 0) {
      if (b[0] == 0 && i > 0) return std::unexpected(base::Error("varint not minimally encoded"));
      return value;
    }
  }
  return std::unexpected(base::Error("varint too long"));
}

}  // namespace p2p::multiformats
