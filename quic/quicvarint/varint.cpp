/*
 * Encodes and decodes QUIC variable-length integers. Encoding picks a length, writes the value
 * big-endian and puts the length code in the top two bits of the first byte; decoding reads that
 * code first, then gathers the remaining bytes. Values or lengths that cannot be encoded stop the
 * process, while input that ends too early comes back as an error.
 */
#include "quic/quicvarint/varint.h"

#include <fmt/format.h>

#include "quic/internal/protocol/panic.h"

namespace quic::quicvarint {
namespace {

constexpr uint8_t kPrefix2 = 0x40;
constexpr uint8_t kPrefix4 = 0x80;
constexpr uint8_t kPrefix8 = 0xc0;

uint8_t PrefixFor(int n) {
  switch (n) {
    case 2:
      return kPrefix2;
    case 4:
      return kPrefix4;
    case 8:
      return kPrefix8;
    default:
      return 0;
  }
}

// Writes only the low n bytes of v, so callers must pass an n that holds the whole value.
void AppendBigEndian(base::Bytes& buf, uint64_t v, int n) {
  for (int shift = 8 * (n - 1); shift >= 0; shift -= 8) {
    buf.push_back(static_cast<uint8_t>(v >> shift));
  }
}

}  // namespace

int Len(uint64_t v) {
  if (v <= kMax1) return 1;
  if (v <= kMax2) return 2;
  if (v <= kMax4) return 4;
  if (v <= kMax) return 8;
  protocol::Panic(fmt::format("value doesn't fit into 62 bits: {}", v));
}

void Append(base::Bytes& buf, uint64_t v) {
  if (v > kMax) protocol::Panic(fmt::format("{:#x} doesn't fit into 62 bits", v));
  const int n = Len(v);
  const size_t start = buf.size();
  AppendBigEndian(buf, v, n);
  // Len left the top two bits of this byte clear: 15293 is 0x3bbd, so 0x3b becomes 0x7b.
  buf[start] |= PrefixFor(n);
}

void AppendWithLen(base::Bytes& buf, uint64_t v, int n) {
  if (n != 1 && n != 2 && n != 4 && n != 8) protocol::Panic("invalid varint length");
  const int shortest = Len(v);
  if (n == shortest) {
    Append(buf, v);
    return;
  }
  if (n < shortest) protocol::Panic(fmt::format("cannot encode {} in {} bytes", v, n));
  // A longer form than needed: the prefix byte carries no value bits, zero bytes follow, then
  // the value's own bytes.
  buf.push_back(PrefixFor(n));
  // For 300 in 8 bytes, shortest is 2: one prefix byte, five zeros, then 01 2c.
  buf.insert(buf.end(), static_cast<size_t>(n - shortest - 1), 0);
  AppendBigEndian(buf, v, shortest);
}

base::Result<std::pair<uint64_t, size_t>> Parse(base::ByteSpan b) {
  if (b.empty()) return std::unexpected(ErrEOF());
  // 0x9d has top bits 10, so n is 1 << 2 = 4 and the value starts with 0x1d.
  const size_t n = size_t{1} << (b[0] >> 6);
  if (b.size() < n) return std::unexpected(ErrUnexpectedEOF());
  uint64_t v = b[0] & 0x3f;
  for (size_t i = 1; i < n; ++i) v = (v << 8) | b[i];
  return std::pair{v, n};
}

base::Result<uint64_t> Read(Reader& r) {
  auto first = r.ReadByte();
  if (!first) return std::unexpected(first.error());
  const int n = 1 << (*first >> 6);
  uint64_t v = *first & 0x3f;
  for (int i = 1; i < n; ++i) {
    auto next = r.ReadByte();
    // Bytes already taken from r are not put back.
    if (!next) return std::unexpected(next.error());
    v = (v << 8) | *next;
  }
  return v;
}

}  // namespace quic::quicvarint
