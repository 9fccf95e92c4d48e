/*
 * Keeps a deque in step with the packet numbers being sent and takes records out again as their
 * fate becomes known. Each recording method first passes checkSequentialPacketNumberUse and then
 * may append at the back; Remove and DeclareLost find the slot through index, empty it with
 * takeSlot and trim the front with cleanupStart. Slots emptied further back stay as null pointers,
 * so the remaining indices still match.
 */
#include "quic/internal/ackhandler/sent_packet_history.h"

#include <utility>

#include <fmt/format.h>

#include "quic/internal/protocol/panic.h"

namespace quic::ackhandler {

using protocol::PacketNumber;

void sentPacketHistory::checkSequentialPacketNumberUse(PacketNumber pn) {
  // The first number ever recorded may have any value; after that each must be exactly one higher,
  // because index turns a number into a slot by subtraction alone.
  if (highestPacketNumber_ != protocol::kInvalidPacketNumber && pn != highestPacketNumber_ + 1) {
    protocol::Panic("non-sequential packet number use");
  }
  highestPacketNumber_ = pn;
}

void sentPacketHistory::SkippedPacket(PacketNumber pn) {
  checkSequentialPacketNumberUse(pn);
  auto p = std::make_unique<packet>();
  p->PacketNumber = pn;
  p->skippedPacket = true;
  packets_.push_back(std::move(p));
}

void sentPacketHistory::SentNonAckElicitingPacket(PacketNumber pn) {
  checkSequentialPacketNumberUse(pn);
  // A leading empty slot would break the rule that the first slot holds a packet.
  if (!packets_.empty()) packets_.push_back(nullptr);
}

void sentPacketHistory::SentAckElicitingPacket(std::unique_ptr<packet> p) {
  checkSequentialPacketNumberUse(p->PacketNumber);
  // Outstanding() has to be read before the move below leaves p null.
  if (p->Outstanding()) ++numOutstanding_;
  packets_.push_back(std::move(p));
}

void sentPacketHistory::SentPathProbePacket(std::unique_ptr<packet> p) {
  checkSequentialPacketNumberUse(p->PacketNumber);
  // Without this slot each later number would sit one index too low: after 4 in slot 0 and probe
  // 5, packet 6 must land in slot 2.
  auto placeholder = std::make_unique<packet>();
  placeholder->PacketNumber = p->PacketNumber;
  placeholder->isPathProbePacket = true;
  packets_.push_back(std::move(placeholder));
  pathProbePackets_.push_back(std::move(p));
}

std::optional<size_t> sentPacketHistory::index(PacketNumber pn) const {
  if (packets_.empty()) return std::nullopt;
  const PacketNumber first = packets_.front()->PacketNumber;
  // With slots for 5, 6 and 7, number 7 gives index 2, while 8 gives 8 - 5 = 3, which is not below
  // the size, and so none.
  if (pn < first || pn - first >= static_cast<PacketNumber>(packets_.size())) return std::nullopt;
  return static_cast<size_t>(pn - first);
}

packet* sentPacketHistory::at(PacketNumber pn) const {
  const std::optional<size_t> idx = index(pn);
  return idx ? packets_[*idx].get() : nullptr;
}

std::unique_ptr<packet> sentPacketHistory::takeSlot(size_t idx) {
  std::unique_ptr<packet> p = std::move(packets_[idx]);
  if (p != nullptr && p->Outstanding()) {
    if (--numOutstanding_ < 0) protocol::Panic("negative number of outstanding packets");
  }
  return p;
}

void sentPacketHistory::cleanupStart() {
  while (!packets_.empty() && packets_.front() == nullptr) packets_.pop_front();
}

base::Result<std::unique_ptr<packet>> sentPacketHistory::Remove(PacketNumber pn) {
  const std::optional<size_t> found = index(pn);
  if (!found) {
    return std::unexpected(
        base::Error(fmt::format("packet {} not found in sent packet history", pn)));
  }
  size_t idx = *found;
  std::unique_ptr<packet> p = takeSlot(idx);
  // A skip right below an acknowledged packet can no longer be acknowledged by an honest peer.
  while (idx > 0 && packets_[idx - 1] != nullptr && packets_[idx - 1]->skippedPacket) {
    packets_[--idx].reset();
  }
  // idx may have moved down in the loop: with two skips and then packet 2, removing 2 starts at
  // index 2 and ends at 0, so all three slots are dropped here.
  if (idx == 0) cleanupStart();
  if (!packets_.empty() && packets_.front() == nullptr) protocol::Panic("remove failed");
  return p;
}

std::unique_ptr<packet> sentPacketHistory::DeclareLost(PacketNumber pn) {
  const std::optional<size_t> idx = index(pn);
  if (!idx) return nullptr;
  std::unique_ptr<packet> p = takeSlot(*idx);
  if (*idx == 0) cleanupStart();
  return p;
}

std::unique_ptr<packet> sentPacketHistory::RemovePathProbe(PacketNumber pn) {
  for (auto it = pathProbePackets_.begin(); it != pathProbePackets_.end(); ++it) {
    if ((*it)->PacketNumber != pn) continue;
    std::unique_ptr<packet> p = std::move(*it);
    // erase keeps the remaining probes in send order, which FirstOutstandingPathProbe relies on to
    // return the oldest.
    pathProbePackets_.erase(it);
    return p;
  }
  return nullptr;
}

packet* sentPacketHistory::FirstOutstanding() const {
  if (numOutstanding_ <= 0) return nullptr;
  for (const std::unique_ptr<packet>& p : packets_) {
    if (p != nullptr && p->Outstanding()) return p.get();
  }
  return nullptr;
}

packet* sentPacketHistory::FirstOutstandingPathProbe() const {
  return pathProbePackets_.empty() ? nullptr : pathProbePackets_.front().get();
}

PacketNumber sentPacketHistory::LowestPacketNumber() const {
  return packets_.empty() ? protocol::kInvalidPacketNumber : packets_.front()->PacketNumber;
}

}  // namespace quic::ackhandler
