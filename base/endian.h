#pragma once

#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace base {

// Little-endian loads and stores, for the few formats that use that order (nonces, counters);
// everything on the wire that is big-endian goes through base/bytes.h. `p` holds at least the
// value's size.
[[nodiscard]] inline uint16_t LoadLittleUint16(ByteSpan p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
[[nodiscard]] inline uint32_t LoadLittleUint32(ByteSpan p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
[[nodiscard]] inline uint64_t LoadLittleUint64(ByteSpan p) {
  return uint64_t{LoadLittleUint32(p)} | (uint64_t{LoadLittleUint32(p.subspan(4))} << 32);
}

inline void StoreLittleUint16(std::span<uint8_t> p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreLittleUint32(std::span<uint8_t> p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLittleUint64(std::span<uint8_t> p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace base
