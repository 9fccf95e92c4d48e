/*
 * Converts integers to and from big-endian bytes in three ways: a bounds-checked reader over a
 * borrowed buffer, appends that grow a vector, and loads and stores at the start of a span. The
 * typed functions pick a width and leave the work to shared loops. The reader moves its position
 * only after the length check has passed.
 */
#include "base/bytes.h"

#include <fmt/format.h>

namespace base {

Result<uint64_t> ByteReader::ReadBigEndian(size_t n) {
  if (Remaining() < n) {
    return std::unexpected(Error(fmt::format("need {} bytes, have {}", n, Remaining())));
  }
  uint64_t v = 0;
  // Each step shifts the earlier bytes up by one: 01 then 02 gives 0x01, then 0x0102. Widths go up
  // to 8, so nothing is shifted out.
  for (size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += n;
  return v;
}

namespace {
template <typename T>
Result<T> Narrow(Result<uint64_t> v) {
  if (!v) return std::unexpected(std::move(v).error());
  // The cast loses nothing, since each caller reads no more bytes than T holds.
  return static_cast<T>(*v);
}
}  // namespace

Result<uint8_t> ByteReader::ReadUint8() { return Narrow<uint8_t>(ReadBigEndian(1)); }
Result<uint16_t> ByteReader::ReadUint16() { return Narrow<uint16_t>(ReadBigEndian(2)); }
Result<uint32_t> ByteReader::ReadUint24() { return Narrow<uint32_t>(ReadBigEndian(3)); }
Result<uint32_t> ByteReader::ReadUint32() { return Narrow<uint32_t>(ReadBigEndian(4)); }
Result<uint64_t> ByteReader::ReadUint64() { return ReadBigEndian(8); }

Result<ByteSpan> ByteReader::ReadBytes(size_t n) {
  if (Remaining() < n) {
    return std::unexpected(Error(fmt::format("need {} bytes, have {}", n, Remaining())));
  }
  ByteSpan out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<void> ByteReader::Skip(size_t n) {
  auto skipped = ReadBytes(n);
  if (!skipped) return std::unexpected(skipped.error());
  return {};
}

namespace {
void AppendBigEndian(Bytes& out, uint64_t v, size_t n) {
  // Highest byte first: 0x010203 with n = 3 is shifted by 16, 8 and 0. Bits above n bytes are
  // dropped, so AppendUint24 keeps the low 24.
  for (size_t i = n; i > 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * (i - 1))));
}
// The span must hold at least n bytes.
uint64_t LoadBigEndian(ByteSpan p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}
void StoreBigEndian(std::span<uint8_t> p, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}
}  // namespace

void AppendUint8(Bytes& out, uint8_t v) { out.push_back(v); }
void AppendUint16(Bytes& out, uint16_t v) { AppendBigEndian(out, v, 2); }
void AppendUint24(Bytes& out, uint32_t v) { AppendBigEndian(out, v, 3); }
void AppendUint32(Bytes& out, uint32_t v) { AppendBigEndian(out, v, 4); }
void AppendUint64(Bytes& out, uint64_t v) { AppendBigEndian(out, v, 8); }
void AppendBytes(Bytes& out, ByteSpan data) { out.insert(out.end(), data.begin(), data.end()); }

uint16_t LoadUint16(ByteSpan p) { return static_cast<uint16_t>(LoadBigEndian(p, 2)); }
uint32_t LoadUint32(ByteSpan p) { return static_cast<uint32_t>(LoadBigEndian(p, 4)); }
uint64_t LoadUint64(ByteSpan p) { return LoadBigEndian(p, 8); }
void StoreUint16(std::span<uint8_t> p, uint16_t v) { StoreBigEndian(p, v, 2); }
void StoreUint32(std::span<uint8_t> p, uint32_t v) { StoreBigEndian(p, v, 4); }
void StoreUint64(std::span<uint8_t> p, uint64_t v) { StoreBigEndian(p, v, 8); }

}  // namespace base
