#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"

namespace quic::wire {

// Reads the fields of one frame body from a borrowed payload. Any field cut short, a variable-
// length integer included, fails with "EOF" (quicvarint::ErrEOF()): inside a frame there is no
// difference between a payload that ends before a field and one that ends in its middle.
class FrameReader {
 public:
  explicit FrameReader(base::ByteSpan data) : data_(data) {}

  [[nodiscard]] base::Result<uint64_t> ReadVarInt();
  [[nodiscard]] base::Result<uint8_t> ReadByte();
  // A view of the next `n` bytes, valid while the payload is.
  [[nodiscard]] base::Result<base::ByteSpan> ReadBytes(uint64_t n);

  [[nodiscard]] size_t Remaining() const { return data_.size() - pos_; }
  [[nodiscard]] size_t Position() const { return pos_; }

 private:
  base::ByteSpan data_;
  size_t pos_ = 0;
};

}  // namespace quic::wire
