#pragma once

// A bounded byte queue for a connection's send and receive buffers. Its storage grows on demand
// up to the bound, so that many idle connections cost little.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zerla::tcpip {

class ByteRing {
 public:
  explicit ByteRing(size_t capacity) : capacity_(capacity) {}

  // Appends as much of `data` as fits; returns how much did.
  size_t Append(std::span<const uint8_t> data);
  // Copies out.size() bytes starting `offset` bytes past the front; they must be there.
  void Copy(size_t offset, std::span<uint8_t> out) const;
  // Drops `n` bytes from the front (at most Size()).
  void Consume(size_t n);

  [[nodiscard]] size_t Size() const { return size_; }
  [[nodiscard]] size_t Free() const { return capacity_ - size_; }
  [[nodiscard]] size_t Capacity() const { return capacity_; }
  [[nodiscard]] bool Empty() const { return size_ == 0; }

 private:
  void Grow(size_t need);

  size_t capacity_;
  std::vector<uint8_t> storage_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace zerla::tcpip
