#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

// Reads big-endian values from a borrowed buffer. A short read fails with
// "need N bytes, have M" and consumes nothing.
class ByteReader {
 public:
  explicit ByteReader(ByteSpan data) : data_(data) {}

  [[nodiscard]] Result<uint8_t> ReadUint8();
  [[nodiscard]] Result<uint16_t> ReadUint16();
  [[nodiscard]] Result<uint32_t> ReadUint24();
  [[nodiscard]] Result<uint32_t> ReadUint32();
  [[nodiscard]] Result<uint64_t> ReadUint64();
  // A view into the reader's buffer; valid while the buffer is.
  [[nodiscard]] Result<ByteSpan> ReadBytes(size_t n);
  [[nodiscard]] Result<void> Skip(size_t n);

  [[nodiscard]] size_t Remaining() const { return data_.size() - pos_; }
  [[nodiscard]] size_t Position() const { return pos_; }
  [[nodiscard]] ByteSpan Rest() const { return data_.subspan(pos_); }

 private:
  [[nodiscard]] Result<uint64_t> ReadBigEndian(size_t n);
  ByteSpan data_;
  size_t pos_ = 0;
};

// The same bytes seen as text and text seen as bytes (protobuf, for one, holds bytes in strings).
// The span borrows the text's storage.
[[nodiscard]] inline ByteSpan AsSpan(std::string_view text) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
[[nodiscard]] inline std::string AsString(ByteSpan bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Appends big-endian values to `out`.
void AppendUint8(Bytes& out, uint8_t v);
void AppendUint16(Bytes& out, uint16_t v);
void AppendUint24(Bytes& out, uint32_t v);
void AppendUint32(Bytes& out, uint32_t v);
void AppendUint64(Bytes& out, uint64_t v);
void AppendBytes(Bytes& out, ByteSpan data);

// Loads and stores at a given place, no bounds check beyond the span's own size.
[[nodiscard]] uint16_t LoadUint16(ByteSpan p);
[[nodiscard]] uint32_t LoadUint32(ByteSpan p);
[[nodiscard]] uint64_t LoadUint64(ByteSpan p);
void StoreUint16(std::span<uint8_t> p, uint16_t v);
void StoreUint32(std::span<uint8_t> p, uint32_t v);
void StoreUint64(std::span<uint8_t> p, uint64_t v);

}  // namespace base
