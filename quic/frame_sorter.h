#pragma once

#include <cstddef>
#include <functional>
#include <unordered_map>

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
};

// Reassembles a byte stream from pieces that arrive out of order and overlapping. Pieces stay in
// the buffers they arrived in until read; only cut remnants under 128 bytes are copied, so that
// a small piece does not pin a whole packet buffer. A stream fragmented into more than 1000 gaps
// is refused. The gap lists of all sorters draw their elements from one process-wide pool.
//
// Threading: none; the owner serialises every call.
class frameSorter {
 public:
  static constexpr size_t kMaxGaps = 1000;

  frameSorter();
  frameSorter(const frameSorter&) = delete;
  frameSorter& operator=(const frameSorter&) = delete;
  ~frameSorter();

  // Stores `data` (which `done` keeps alive) at `offset`. Duplicate data is released at once and
  // is no error; fails with "too many gaps in received data".
  [[nodiscard]] base::Result<void> Push(base::ByteSpan data, protocol::ByteCount offset,
                                        frameSorterDoneCb done);

  struct Popped {
    protocol::ByteCount offset = 0;
    base::ByteSpan data;  // empty when nothing is stored at the read position
    frameSorterDoneCb done;
  };
  // The piece at the read position, which moves past it.
  [[nodiscard]] Popped Pop();
  [[nodiscard]] bool HasMoreData() const { return !queue_.empty(); }

  // For tests: the gaps as they stand.
  [[nodiscard]] size_t NumGaps() const { return gaps_.Len(); }

 private:
  using Gap = linkedlist::Element<byteInterval>;
  // Ok(true): the data was a duplicate and must be released.
  base::Result<bool> push(base::ByteSpan& data, protocol::ByteCount offset,
                          frameSorterDoneCb& done);
  // (gap, whether the piece starts in it); nullptr when no gap is found.
  std::pair<Gap*, bool> findStartGap(protocol::ByteCount offset) const;
  std::pair<Gap*, bool> findEndGap(Gap* start_gap, protocol::ByteCount offset) const;
  void deleteConsecutive(protocol::ByteCount pos);

  std::unordered_map<protocol::ByteCount, frameSorterEntry> queue_;
  protocol::ByteCount readPos_ = 0;
  linkedlist::List<byteInterval> gaps_;
};

}  // namespace quic
