/*
 * Trims each arriving piece against the gap list and the stored pieces, so that `queue_` holds
 * disjoint pieces keyed by offset and `gaps_` lists the ranges still missing. Push edits both and
 * leaves it to store to keep the arriving buffer or copy out of it; Pop hands out the piece at
 * `readPos_`. `cost_` is the sum of the stored entries' Cost and has to change with every insert,
 * growth and removal.
 */
#include "quic/frame_sorter.h"

#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "quic/internal/protocol/panic.h"
#include "quic/internal/qerr/errors.h"

namespace quic {
namespace {

using protocol::ByteCount;

// Pieces below this size, or below a quarter of the buffer they pin, are copied so that their
// packet buffer can go.
constexpr size_t kMinPieceToKeep = 128;
// Against a held buffer of 1452 bytes, a piece of 363 bytes is kept (363 * 4 = 1452) and one of
// 362 is copied.
constexpr size_t kMaxRetainedWaste = 4;
// A stored entry's own cost: its map node with the allocator's header.
constexpr size_t kEntryCost = sizeof(std::pair<const ByteCount, frameSorterEntry>) + 48;
constexpr size_t kOwnedBufferCost = sizeof(base::Bytes) + 16;

// Allocated once and never destroyed, so a sorter that dies during static destruction still has a
// live pool behind its gap list.
linkedlist::ElementPool<byteInterval>& GapPool() {
  static auto& pool = *new linkedlist::ElementPool<byteInterval>();
  return pool;
}

void Release(frameSorterDoneCb& done) {
  if (done) {
    done();
    done = nullptr;
  }
}

}  // namespace

// One gap covers the whole stream at first. push and Pop read `gaps_.Front()` unchecked, relying
// on a gap that reaches up to kMaxByteCount.
frameSorter::frameSorter() : gaps_(&GapPool()) {
  gaps_.PushFront(byteInterval{0, protocol::kMaxByteCount});
}

frameSorter::~frameSorter() {
  for (auto& [offset, entry] : queue_) Release(entry.DoneCb);
}

// Runs the callback, so Pop, which passes it to the caller, does its own removal and accounting.
void frameSorter::erase(Queue::iterator it) {
  Release(it->second.DoneCb);
  cost_ -= it->second.Cost;
  queue_.erase(it);
}

// Appending may reallocate, so Data is pointed at the buffer again. Only growth in capacity is
// charged: two bytes that fit into spare room cost nothing.
void frameSorter::extend(frameSorterEntry& entry, base::ByteSpan data) {
  const size_t before = entry.Owned->capacity();
  entry.Owned->insert(entry.Owned->end(), data.begin(), data.end());
  entry.Data = *entry.Owned;
  const size_t grown = entry.Owned->capacity() - before;
  entry.Cost += grown;
  cost_ += grown;
}

void frameSorter::store(ByteCount start, base::ByteSpan data, frameSorterDoneCb done, size_t held) {
  if (auto old = queue_.find(start); old != queue_.end()) erase(old);
  if (data.size() >= kMinPieceToKeep && data.size() * kMaxRetainedWaste >= held) {
    const size_t cost = held + kEntryCost;
    queue_.emplace(start, frameSorterEntry{data, std::move(done), nullptr, cost});
    cost_ += cost;
    return;
  }
  const ByteCount end = start + static_cast<ByteCount>(data.size());
  // Looked up before the insertion below; map iterators survive an emplace.
  const auto next = queue_.find(end);
  auto joined = queue_.end();
  if (auto after = queue_.lower_bound(start); after != queue_.begin()) {
    auto before = std::prev(after);
    if (before->second.Owned &&
        before->first + static_cast<ByteCount>(before->second.Data.size()) == start) {
      joined = before;
    }
  }
  if (joined != queue_.end()) {
    extend(joined->second, data);
  } else {
    auto owned = std::make_unique<base::Bytes>(data.begin(), data.end());
    const size_t cost = owned->capacity() + kOwnedBufferCost + kEntryCost;
    const base::ByteSpan copy(*owned);
    joined = queue_.emplace(start, frameSorterEntry{copy, nullptr, std::move(owned), cost}).first;
    cost_ += cost;
  }
  // After the copy: `data` lives in the buffer that `done` keeps.
  Release(done);
  // The following copied piece is appended before it is erased, because erasing frees the bytes
  // being read.
  if (next != queue_.end() && next->second.Owned) {
    extend(joined->second, next->second.Data);
    erase(next);
  }
}

base::Result<void> frameSorter::Push(base::ByteSpan data, ByteCount offset, frameSorterDoneCb done,
                                     size_t held) {
  // `done` goes by reference: push moves it out only when it stores the piece, so a duplicate's
  // callback is still here to run.
  auto duplicate = push(data, offset, done, std::max(held, data.size()));
  if (!duplicate) return std::unexpected(duplicate.error());
  if (*duplicate) Release(done);
  return {};
}

std::pair<frameSorter::Gap*, bool> frameSorter::findStartGap(ByteCount offset) const {
  for (Gap* gap = gaps_.Front(); gap != nullptr; gap = gap->Next()) {
    // End counts as inside here, so a piece that starts right where a gap ends is matched to that
    // gap.
    if (offset >= gap->Value.Start && offset <= gap->Value.End) return {gap, true};
    if (offset < gap->Value.Start) return {gap, false};
  }
  return {nullptr, false};
}

// End is exclusive here. With gaps [0, 10) and [20, max), an end of 15 gives the first gap and
// false: it falls in the received data behind that gap.
std::pair<frameSorter::Gap*, bool> frameSorter::findEndGap(Gap* start_gap, ByteCount offset) const {
  for (Gap* gap = start_gap; gap != nullptr; gap = gap->Next()) {
    if (offset >= gap->Value.Start && offset < gap->Value.End) return {gap, true};
    if (offset < gap->Value.Start) return {gap->Prev(), false};
  }
  return {gaps_.Back(), false};
}

void frameSorter::deleteConsecutive(ByteCount pos) {
  while (true) {
    auto it = queue_.find(pos);
    if (it == queue_.end()) return;
    const auto len = static_cast<ByteCount>(it->second.Data.size());
    erase(it);
    pos += len;
  }
}

base::Result<bool> frameSorter::push(base::ByteSpan& data, ByteCount offset,
                                     frameSorterDoneCb& done, size_t held) {
  if (data.empty()) return true;
  ByteCount start = offset;
  ByteCount end = offset + static_cast<ByteCount>(data.size());
  if (end <= gaps_.Front()->Value.Start) return true;

  auto [start_gap, starts_in_gap] = findStartGap(start);
  if (start_gap == nullptr) return std::unexpected(base::Error("no gap found"));
  auto [end_gap, ends_in_gap] = findEndGap(start_gap, end);
  const bool same_gap = start_gap == end_gap;
  // Must precede any use of `end_gap`, which lies before `start_gap` when the piece falls wholly
  // between two gaps.
  if (end <= start_gap->Value.Start) return true;

  // Copied now because the edits below shorten or remove these gaps.
  Gap* start_gap_next = start_gap->Next();
  const ByteCount start_gap_end = start_gap->Value.End;
  const ByteCount end_gap_start = end_gap->Value.Start;
  const ByteCount end_gap_end = end_gap->Value.End;
  bool start_gap_shortened = false;

  // Stored pieces the new one covers completely are replaced by it.
  bool replaced = false;
  // With [10, 13) and [13, 20) stored, a new [10, 15) replaces the first and is cut to [10, 13) at
  // the longer second. If the first stored piece is at least as long as the new one, the new one
  // is a duplicate.
  for (ByteCount pos = start;;) {
    auto it = queue_.find(pos);
    if (it == queue_.end()) break;
    const auto old_len = static_cast<ByteCount>(it->second.Data.size());
    if (end - pos > old_len || (replaced && end - pos == old_len)) {
      erase(it);
      pos += old_len;
      replaced = true;
      continue;
    }
    if (!replaced) return true;
    data = data.first(static_cast<size_t>(pos - start));
    end = pos;
    break;
  }

  // With [0, 200) stored, [150, 300) loses its first 50 bytes and starts at 200. After a
  // replacement the front must stay, since the erased pieces held those bytes.
  if (!starts_in_gap && !replaced) {
    data = data.subspan(static_cast<size_t>(start_gap->Value.Start - start));
    start = start_gap->Value.Start;
  }
  if (start <= start_gap->Value.Start) {
    if (end >= start_gap->Value.End) {
      gaps_.Remove(start_gap);
    } else {
      start_gap->Value.Start = end;
    }
  } else if (!replaced) {
    start_gap->Value.End = start;
    start_gap_shortened = true;
  }

  // The piece spans several gaps, so the stored pieces and whole gaps between the first and the
  // last are superseded by it.
  if (!same_gap) {
    deleteConsecutive(start_gap_end);
    for (Gap* gap = start_gap_next; gap != nullptr && gap->Value.End < end_gap_start;) {
      deleteConsecutive(gap->Value.End);
      Gap* next = gap->Next();
      gaps_.Remove(gap);
      gap = next;
    }
  }

  // Cuts a tail that is already stored: [50, 150) over gap [0, 100) becomes [50, 100). A start
  // equal to the gap's end means the piece replaced stored data behind the gap and has no part
  // inside it.
  if (!ends_in_gap && start != end_gap_end && end > end_gap_end) {
    data = data.first(static_cast<size_t>(end_gap_end - start));
    end = end_gap_end;
  }

  if (end == end_gap_end) {
    if (!same_gap) gaps_.Remove(end_gap);
  } else if (same_gap && start_gap_shortened) {
    // The piece lies strictly inside one gap: [100, 110) in [0, max) leaves [0, 100) and [110,
    // max).
    gaps_.InsertAfter(byteInterval{end, end_gap_end}, start_gap);
  } else if (!same_gap) {
    end_gap->Value.Start = end;
  }

  // Counted after the edits, so a piece that fills a gap is accepted even at the limit.
  if (gaps_.Len() > kMaxGaps) {
    return std::unexpected(base::Error("too many gaps in received data"));
  }
  store(start, data, std::move(done), held);
  // The last gap starts just past the highest byte received, so the span includes the missing
  // bytes too. A span of 1000 allows 8 * 1000 + 65536 = 73536 bytes.
  const ByteCount span = gaps_.Back()->Value.Start - readPos_;
  const size_t limit = kMaxCostPerByte * static_cast<size_t>(span) + kCostAllowance;
  if (cost_ > limit) {
    return std::unexpected(qerr::ToError(qerr::TransportError{
        .ErrorCode = qerr::TransportErrorCode::kFlowControlError,
        .ErrorMessage =
            fmt::format("{} bytes of memory held for {} bytes of stream data", cost_, span)}));
  }
  return false;
}

frameSorter::Popped frameSorter::Pop() {
  auto it = queue_.find(readPos_);
  if (it == queue_.end()) {
    Popped nothing;
    nothing.offset = readPos_;
    return nothing;
  }
  Popped popped{.offset = readPos_, .data = it->second.Data, .done = std::move(it->second.DoneCb)};
  // For a copied piece the callback only owns the buffer: `data` stays valid until `done` is
  // destroyed, whether or not it is called.
  if (it->second.Owned) popped.done = [owned = std::move(it->second.Owned)] {};
  cost_ -= it->second.Cost;
  queue_.erase(it);
  readPos_ += static_cast<ByteCount>(popped.data.size());
  // The first gap must end beyond the read position; otherwise bytes listed as missing have been
  // handed out.
  if (gaps_.Front()->Value.End <= readPos_) {
    protocol::Panic("frame sorter BUG: read position higher than a gap");
  }
  return popped;
}

}  // namespace quic
