#include "quic/frame_sorter.h"

#include <utility>

#include "quic/internal/protocol/panic.h"

namespace quic {
namespace {

using protocol::ByteCount;

// Remnants of cut pieces below this size are copied so that their packet buffer can go.
constexpr size_t kMinRemnantToKeep = 128;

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

frameSorter::frameSorter() : gaps_(&GapPool()) {
  gaps_.PushFront(byteInterval{0, protocol::kMaxByteCount});
}

frameSorter::~frameSorter() {
  for (auto& [offset, entry] : queue_) Release(entry.DoneCb);
}

base::Result<void> frameSorter::Push(base::ByteSpan data, ByteCount offset,
                                     frameSorterDoneCb done) {
  auto duplicate = push(data, offset, done);
  if (!duplicate) return std::unexpected(duplicate.error());
  if (*duplicate) Release(done);
  return {};
}

std::pair<frameSorter::Gap*, bool> frameSorter::findStartGap(ByteCount offset) const {
  for (Gap* gap = gaps_.Front(); gap != nullptr; gap = gap->Next()) {
    if (offset >= gap->Value.Start && offset <= gap->Value.End) return {gap, true};
    if (offset < gap->Value.Start) return {gap, false};
  }
  return {nullptr, false};
}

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
    Release(it->second.DoneCb);
    queue_.erase(it);
    pos += len;
  }
}

base::Result<bool> frameSorter::push(base::ByteSpan& data, ByteCount offset,
                                     frameSorterDoneCb& done) {
  if (data.empty()) return true;
  ByteCount start = offset;
  ByteCount end = offset + static_cast<ByteCount>(data.size());
  if (end <= gaps_.Front()->Value.Start) return true;

  auto [start_gap, starts_in_gap] = findStartGap(start);
  if (start_gap == nullptr) return std::unexpected(base::Error("no gap found"));
  auto [end_gap, ends_in_gap] = findEndGap(start_gap, end);
  const bool same_gap = start_gap == end_gap;
  if (end <= start_gap->Value.Start) return true;

  Gap* start_gap_next = start_gap->Next();
  const ByteCount start_gap_end = start_gap->Value.End;
  const ByteCount end_gap_start = end_gap->Value.Start;
  const ByteCount end_gap_end = end_gap->Value.End;
  bool start_gap_shortened = false;
  bool was_cut = false;

  // Stored pieces the new one covers completely are replaced by it.
  bool replaced = false;
  for (ByteCount pos = start;;) {
    auto it = queue_.find(pos);
    if (it == queue_.end()) break;
    const auto old_len = static_cast<ByteCount>(it->second.Data.size());
    if (end - pos > old_len || (replaced && end - pos == old_len)) {
      Release(it->second.DoneCb);
      queue_.erase(it);
      pos += old_len;
      replaced = true;
      continue;
    }
    if (!replaced) return true;
    data = data.first(static_cast<size_t>(pos - start));
    end = pos;
    was_cut = true;
    break;
  }

  if (!starts_in_gap && !replaced) {
    data = data.subspan(static_cast<size_t>(start_gap->Value.Start - start));
    start = start_gap->Value.Start;
    was_cut = true;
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

  if (!same_gap) {
    deleteConsecutive(start_gap_end);
    for (Gap* gap = start_gap_next; gap != nullptr && gap->Value.End < end_gap_start;) {
      deleteConsecutive(gap->Value.End);
      Gap* next = gap->Next();
      gaps_.Remove(gap);
      gap = next;
    }
  }

  if (!ends_in_gap && start != end_gap_end && end > end_gap_end) {
    data = data.first(static_cast<size_t>(end_gap_end - start));
    end = end_gap_end;
    was_cut = true;
  }

  if (end == end_gap_end) {
    if (!same_gap) gaps_.Remove(end_gap);
  } else if (same_gap && start_gap_shortened) {
    gaps_.InsertAfter(byteInterval{end, end_gap_end}, start_gap);
  } else if (!same_gap) {
    end_gap->Value.Start = end;
  }

  if (was_cut && data.size() < kMinRemnantToKeep) {
    base::Bytes copy(data.begin(), data.end());
    Release(done);
    data = copy;
    // The copy's heap buffer keeps its address when the vector moves into the release function.
    done = [copy = std::move(copy)] {};
  }

  if (gaps_.Len() > kMaxGaps) {
    return std::unexpected(base::Error("too many gaps in received data"));
  }
  queue_[start] = frameSorterEntry{data, std::move(done)};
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
  queue_.erase(it);
  readPos_ += static_cast<ByteCount>(popped.data.size());
  if (gaps_.Front()->Value.End <= readPos_) {
    protocol::Panic("frame sorter BUG: read position higher than a gap");
  }
  return popped;
}

}  // namespace quic
