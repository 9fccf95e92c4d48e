#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "quic/internal/protocol/panic.h"

namespace quic::ringbuffer {

// A first-in-first-out queue in a circular array that doubles when full and never shrinks, so
// a queue on the packet path stops allocating once it has seen its peak. No lock: one owner.
// A popped slot is reset to T{}, so the ring keeps nothing alive that was handed out.
template <typename T>
class RingBuffer {
 public:
  RingBuffer() = default;

  // A new, empty ring of capacity n; the old contents are dropped.
  void Init(size_t n) {
    ring_ = std::vector<T>(n);
    head_ = tail_ = 0;
    full_ = false;
  }

  [[nodiscard]] size_t Len() const {
    if (full_) return ring_.size();
    if (tail_ >= head_) return tail_ - head_;
    return tail_ + ring_.size() - head_;
  }
  [[nodiscard]] bool Empty() const { return !full_ && head_ == tail_; }
  [[nodiscard]] size_t Capacity() const { return ring_.size(); }

  void PushBack(T t) {
    if (full_ || ring_.empty()) Grow();
    ring_[tail_] = std::move(t);
    tail_ = Advance(tail_);
    full_ = tail_ == head_;
  }

  // An empty ring is a programming error: the caller checks Empty() first.
  T PopFront() {
    if (Empty()) protocol::Panic("ringbuffer: pop from an empty queue");
    full_ = false;
    T t = std::exchange(ring_[head_], T{});
    head_ = Advance(head_);
    return t;
  }

  [[nodiscard]] T& PeekFront() {
    if (Empty()) protocol::Panic("ringbuffer: peek from an empty queue");
    return ring_[head_];
  }

  // Empties the ring and resets every slot; the capacity stays.
  void Clear() {
    for (T& slot : ring_) slot = T{};
    head_ = tail_ = 0;
    full_ = false;
  }

 private:
  size_t Advance(size_t pos) const { return pos + 1 == ring_.size() ? 0 : pos + 1; }

  void Grow() {
    const size_t old_cap = ring_.size();
    std::vector<T> bigger(old_cap == 0 ? 1 : 2 * old_cap);
    // Only called when full (or empty with capacity 0): every slot from head around is in use.
    for (size_t i = 0; i < old_cap; ++i) bigger[i] = std::move(ring_[(head_ + i) % old_cap]);
    ring_ = std::move(bigger);
    head_ = 0;
    tail_ = old_cap;
    full_ = false;
  }

  std::vector<T> ring_;
  size_t head_ = 0;
  size_t tail_ = 0;
  bool full_ = false;
};

}  // namespace quic::ringbuffer
