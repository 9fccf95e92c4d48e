/*
 * Keeps a byte queue in a circular vector: Append writes behind the last byte, Copy peeks without
 * removing, and Consume moves the front.
 */
#include "internal/tcpip/byte_ring.h"

#include <algorithm>

namespace zerla::tcpip {

void ByteRing::Grow(size_t need) {
  size_t cap = std::max<size_t>(storage_.size(), 4096);
  while (cap < need) cap *= 2;
  cap = std::min(cap, capacity_);
  if (cap <= storage_.size()) return;
  std::vector<uint8_t> bigger(cap);
  // Unwraps the content to the start of the new storage, which is why head_ becomes 0.
  Copy(0, std::span(bigger).first(size_));
  storage_ = std::move(bigger);
  head_ = 0;
}

size_t ByteRing::Append(std::span<const uint8_t> data) {
  size_t n = std::min(data.size(), Free());
  if (n == 0) return 0;
  if (size_ + n > storage_.size()) Grow(size_ + n);
  size_t tail = (head_ + size_) % storage_.size();
  // With storage 4096, tail 4000 and n 200, 96 bytes go at the end and 104 at the start.
  size_t first = std::min(n, storage_.size() - tail);
  std::copy_n(data.begin(), first, storage_.begin() + static_cast<ptrdiff_t>(tail));
  std::copy_n(data.begin() + static_cast<ptrdiff_t>(first), n - first, storage_.begin());
  size_ += n;
  return n;
}

void ByteRing::Copy(size_t offset, std::span<uint8_t> out) const {
  // Also keeps the first Grow, with no storage yet, from taking a remainder by zero.
  if (out.empty()) return;
  size_t start = (head_ + offset) % storage_.size();
  size_t first = std::min(out.size(), storage_.size() - start);
  std::copy_n(storage_.begin() + static_cast<ptrdiff_t>(start), first, out.begin());
  std::copy_n(storage_.begin(), out.size() - first, out.begin() + static_cast<ptrdiff_t>(first));
}

void ByteRing::Consume(size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  head_ = size_ == 0 ? 0 : (head_ + n) % storage_.size();
}

}  // namespace zerla::tcpip
