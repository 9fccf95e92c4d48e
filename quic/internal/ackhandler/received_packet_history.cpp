/*
 * Stores the received packet numbers of one space as ascending intervals that are merged as soon
 * as they touch. ReceivedPacket adds a number through addToRanges and then enforces the cap, while
 * DeleteBelow raises a floor under which every number counts as already seen. Lookups walk from
 * the highest interval down, since recent packets are the likely ones.
 */
#include "quic/internal/ackhandler/received_packet_history.h"

#include <iterator>

namespace quic::ackhandler {

using protocol::PacketNumber;

receivedPacketHistory::receivedPacketHistory() {
  // One more than the cap: a new range is inserted before the lowest is dropped.
  ranges_.reserve(kMaxNumAckRanges + 1);
}

bool receivedPacketHistory::ReceivedPacket(PacketNumber p) {
  if (p < deletedBelow_) return false;
  const bool is_new = addToRanges(p);
  if (ranges_.size() > kMaxNumAckRanges) {
    // Drops from the low end. If `p` itself opened the lowest range it is erased right here, yet
    // the result is still true.
    ranges_.erase(ranges_.begin(), ranges_.end() - kMaxNumAckRanges);
  }
  return is_new;
}

bool receivedPacketHistory::addToRanges(PacketNumber p) {
  // New packets mostly extend the highest range, so the walk starts there.
  for (auto it = ranges_.end(); it != ranges_.begin();) {
    --it;
    if (p >= it->Start && p <= it->End) return false;
    if (it->End == p - 1) {
      it->End = p;
      return true;
    }
    // With 1-3 and 5-7 stored, 4 first lowers 5-7 to 4-7; the range below then ends at 3, so both
    // become 1-7.
    if (it->Start == p + 1) {
      it->Start = p;
      if (it != ranges_.begin()) {
        const auto below = std::prev(it);
        if (below->End == p - 1) {
          below->End = it->End;
          ranges_.erase(it);
        }
      }
      return true;
    }
    // The ranges above were passed without a match, so `p` sits alone in the gap just over this
    // one.
    if (p > it->End) {
      ranges_.insert(std::next(it), Interval{p, p});
      return true;
    }
  }
  ranges_.insert(ranges_.begin(), Interval{p, p});
  return true;
}

void receivedPacketHistory::DeleteBelow(PacketNumber p) {
  if (p < deletedBelow_) return;
  deletedBelow_ = p;
  auto it = ranges_.begin();
  while (it != ranges_.end() && it->End < p) ++it;
  ranges_.erase(ranges_.begin(), it);
  // Only the first range left can straddle `p`: with 1-2 and 4-6, deleting below 5 drops 1-2 and
  // trims 4-6 to 5-6.
  if (!ranges_.empty() && ranges_.front().Start < p) ranges_.front().Start = p;
}

std::vector<wire::AckRange>& receivedPacketHistory::AppendAckRanges(
    std::vector<wire::AckRange>& ranges) const {
  for (auto it = ranges_.rbegin(); it != ranges_.rend(); ++it) {
    ranges.push_back(wire::AckRange{.Smallest = it->Start, .Largest = it->End});
  }
  return ranges;
}

wire::AckRange receivedPacketHistory::GetHighestAckRange() const {
  if (ranges_.empty()) return wire::AckRange{};
  return wire::AckRange{.Smallest = ranges_.back().Start, .Largest = ranges_.back().End};
}

bool receivedPacketHistory::IsPotentiallyDuplicate(PacketNumber p) const {
  if (p < deletedBelow_) return true;
  for (auto it = ranges_.rbegin(); it != ranges_.rend(); ++it) {
    // Higher ranges were already ruled out, so `p` falls in a gap and the walk can stop.
    if (p > it->End) return false;
    if (p >= it->Start) return true;
  }
  return false;
}

}  // namespace quic::ackhandler
