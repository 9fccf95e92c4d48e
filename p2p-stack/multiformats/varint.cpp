/*
 * Encodes and decodes unsigned integers seven bits at a time, lowest group first, with the top bit
 * set on each byte that has another after it. UvarintSize and PutUvarint loop on the same
 * condition, so their counts agree.
 */
#include "p2p-stack/multiformats/varint.h"

namespace p2p::multiformats {

size_t UvarintSize(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

void AppendUvarint(base::Bytes& out, uint64_t value) {
  uint8_t encoded[10];  // 64 bits in 7-bit groups
  out.insert(out.end(), encoded, encoded + PutUvarint(encoded, value));
}

size_t PutUvarint(std::span<uint8_t> out, uint64_t value) {
  size_t n = 0;
  // 300 leaves as 0xac, its low seven bits plus the continuation bit, then 300 >> 7 = 2 as the
  // last byte.
  while (value >= 0x80) {
    out[n++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<uint8_t>(value);
  return n;
}

base::Result<Uvarint> ReadUvarint(base::ByteSpan in) {
  uint64_t value = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const uint8_t b = in[i];
    value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    // Stopping at the ninth byte also keeps the shift at 56 or less.
    if (b >= 0x80 && i + 1 == kMaxVarintLen) {
      return std::unexpected(base::Error("varints larger than uint63 are not supported"));
    }
    if (b < 0x80) {
      // A last byte of zero after others only pads the value: two forms for one number.
      if (b == 0 && i > 0) return std::unexpected(base::Error("varint not minimally encoded"));
      return Uvarint{.value = value, .size = i + 1};
    }
  }
  return std::unexpected(base::Error("varint truncated"));
}

}  // namespace p2p::multiformats
