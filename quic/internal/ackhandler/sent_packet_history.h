#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "quic/internal/ackhandler/packet.h"
#include "quic/internal/protocol/packet_number.h"

namespace quic::ackhandler {

// The sent packets of one packet-number space that still await their fate, in a dense window of
// slots indexed by packet number minus the first slot's number: lookups are constant-time and
// the window starts at the lowest unresolved number. A slot is empty for a packet that needs no
// acknowledgement, one already acknowledged or lost, and a cleared skip; the first slot never
// is. Numbers must be recorded in order, each exactly once; anything else is a bug of the caller
// and stops the process. Run loop only.
class sentPacketHistory {
 public:
  void SkippedPacket(protocol::PacketNumber pn);
  void SentNonAckElicitingPacket(protocol::PacketNumber pn);
  void SentAckElicitingPacket(std::unique_ptr<packet> p);
  // The probe goes to a list of its own; its number keeps a placeholder slot.
  void SentPathProbePacket(std::unique_ptr<packet> p);

  // Takes pn's record out, together with the skipped placeholders right before it; fails with
  // "packet %d not found in sent packet history" for a number outside the window.
  [[nodiscard]] base::Result<std::unique_ptr<packet>> Remove(protocol::PacketNumber pn);
  // Takes pn's record out for good; null when there is none. Placeholders before it stay.
  std::unique_ptr<packet> DeclareLost(protocol::PacketNumber pn);
  // Takes the path probe `pn` out of the probe list; null when it is not there (any more).
  std::unique_ptr<packet> RemovePathProbe(protocol::PacketNumber pn);

  // Records stay owned by the history; null when there is none.
  [[nodiscard]] packet* FirstOutstanding() const;
  [[nodiscard]] packet* FirstOutstandingPathProbe() const;
  [[nodiscard]] size_t Len() const { return packets_.size(); }
  // The first slot's number; invalid when the window is empty.
  [[nodiscard]] protocol::PacketNumber LowestPacketNumber() const;
  [[nodiscard]] bool HasOutstandingPackets() const { return numOutstanding_ > 0; }
  [[nodiscard]] bool HasOutstandingPathProbes() const { return !pathProbePackets_.empty(); }

  // Calls f(packet&) for each filled slot in increasing number while f returns true. The walk
  // covers the slots as they were when it started: f may remove or declare lost any packet
  // (keeping its own record alive through the pointer it gets back); emptied slots are passed
  // over and packets recorded meanwhile are not visited.
  template <typename F>
  void Packets(F&& f) {
    if (packets_.empty()) return;
    const protocol::PacketNumber first = LowestPacketNumber();
    const protocol::PacketNumber last = first + static_cast<protocol::PacketNumber>(Len()) - 1;
    for (protocol::PacketNumber pn = first; pn <= last; ++pn) {
      packet* p = at(pn);
      if (p != nullptr && !f(*p)) return;
    }
  }

  // Calls f(const packet&) for each path probe in send order while f returns true. f must not
  // remove probes: collect their numbers and remove them after the walk.
  template <typename F>
  void PathProbes(F&& f) const {
    for (const std::unique_ptr<packet>& p : pathProbePackets_) {
      if (!f(static_cast<const packet&>(*p))) return;
    }
  }

 private:
  void checkSequentialPacketNumberUse(protocol::PacketNumber pn);
  // pn's slot index, or none for a number outside the window.
  [[nodiscard]] std::optional<size_t> index(protocol::PacketNumber pn) const;
  // The record in pn's slot, or null for an empty slot or a number outside the window.
  [[nodiscard]] packet* at(protocol::PacketNumber pn) const;
  [[nodiscard]] std::unique_ptr<packet> takeSlot(size_t idx);
  void cleanupStart();

  std::deque<std::unique_ptr<packet>> packets_;
  std::vector<std::unique_ptr<packet>> pathProbePackets_;
  int numOutstanding_ = 0;
  protocol::PacketNumber highestPacketNumber_ = protocol::kInvalidPacketNumber;
};

}  // namespace quic::ackhandler
