#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>

#include "base/bytes.h"
#include "base/result.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/utils/linkedlist/linkedlist.h"

namespace quic {

// Releases the buffer behind a stored piece (returns a STREAM frame to its pool); empty for data
// that needs no release.
using frameSorterDoneCb = std::move_only_function<void()>;

// A byte range not yet received: [Start, End).
struct byteInterval {
  protocol::ByteCount Start = 0;
  protocol::ByteCount End = 0;
};

struct frameSorterEntry {
  base::ByteSpan Data;
  frameSorterDoneCb DoneCb;
  // Set when the sorter copied the data into a buffer of its own, which later pieces extend.
  std::unique_ptr<base::Bytes> Owned;
  // What the entry holds in memory, its buffer included.
  size_t Cost = 0;
};

// Reassembles a byte stream from pieces that arrive out of order and overlapping. Large pieces
// stay in the buffers they arrived in until read; a piece under 128 bytes, or under a quarter of
// the buffer it pins, is copied into a buffer of the sorter's own, which adjacent copied pieces
// join. So memory follows the bytes held, not the number of pieces: a peer sending one-byte
// pieces cannot make a byte of credit cost a packet buffer. A stream fragmented into more than
// 1000 gaps is refused, and so is one whose held memory passes 8 times the bytes between the read
// position and the highest byte received, plus a fixed allowance. The gap lists of all sorters
// draw their elements from one process-wide pool.
//
// Threading: none; the owner serialises every call.
class frameSorter {
 public:
  static constexpr size_t kMaxGaps = 1000;
  static constexpr size_t kMaxCostPerByte = 8;
  static constexpr size_t kCostAllowance = 64 << 10;

  frameSorter();
  frameSorter(const frameSorter&) = delete;
  frameSorter& operator=(const frameSorter&) = delete;
  ~frameSorter();

  // Stores `data` (which `done` keeps alive) at `offset`. `held` is the memory `done` keeps, when
  // more than `data` itself (a packet buffer). Duplicate data is released at once and is no
  // error; fails with "too many gaps in received data", or with FLOW_CONTROL_ERROR when the
  // memory bound is passed.
  [[nodiscard]] base::Result<void> Push(base::ByteSpan data, protocol::ByteCount offset,
                                        frameSorterDoneCb done, size_t held = 0);

  struct Popped {
    protocol::ByteCount offset = 0;
    base::ByteSpan data;  // empty when nothing is stored at the read position
    frameSorterDoneCb done;
  };
  // The piece at the read position, which moves past it.
  [[nodiscard]] Popped Pop();
  [[nodiscard]] bool HasMoreData() const { return !queue_.empty(); }

  // For tests: the gaps as they stand, and the memory the stored pieces hold.
  [[nodiscard]] size_t NumGaps() const { return gaps_.Len(); }
  [[nodiscard]] size_t HeldBytes() const { return cost_; }

 private:
  using Gap = linkedlist::Element<byteInterval>;
  // Ok(true): the data was a duplicate and must be released.
  base::Result<bool> push(base::ByteSpan& data, protocol::ByteCount offset, frameSorterDoneCb& done,
                          size_t held);
  // (gap, whether the piece starts in it); nullptr when no gap is found.
  std::pair<Gap*, bool> findStartGap(protocol::ByteCount offset) const;
  std::pair<Gap*, bool> findEndGap(Gap* start_gap, protocol::ByteCount offset) const;
  void deleteConsecutive(protocol::ByteCount pos);
  using Queue = std::map<protocol::ByteCount, frameSorterEntry>;
  void erase(Queue::iterator it);
  // Stores the piece, copied into or joined with an own buffer when it is small.
  void store(protocol::ByteCount start, base::ByteSpan data, frameSorterDoneCb done, size_t held);
  // Appends `data` to the own buffer of `entry`.
  void extend(frameSorterEntry& entry, base::ByteSpan data);

  Queue queue_;
  size_t cost_ = 0;
  protocol::ByteCount readPos_ = 0;
  linkedlist::List<byteInterval> gaps_;
};

}  // namespace quic
