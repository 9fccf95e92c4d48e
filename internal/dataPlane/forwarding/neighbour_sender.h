#pragma once

// A neighbour's sending task. The schedulers hand each neighbour's packets to its own queue and
// go on; the neighbour's task writes them to its stream or sends them as datagrams. A neighbour
// whose writes cannot proceed (frozen, or its connection stalled) thus holds up only its own
// queue, which refuses what does not fit (counted by the caller) while the others flow.
// Threading: Offer and Close from any thread; Run on the neighbour's task only.

#include <atomic>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "internal/dataPlane/forwarding/pkt_data.h"

namespace zerla::forwarding {

class DataPlane;

// Hand-offs a neighbour's queue holds; the packets they carry are bound by the packet budget.
inline constexpr size_t kSendQueueSlots = 1024;

class NeighbourSender {
 public:
  enum class Kind { kStream, kDatagrams };

  NeighbourSender() : queue_(kSendQueueSlots) {}

  // Queues `pkts` as one stream batch or as datagrams, one each; false (the packets released)
  // when the queue is full or closed.
  [[nodiscard]] bool Offer(std::vector<PktPtr>& pkts, Kind kind);
  // Sends what it is handed until `ctx` ends or the sender is closed; what is queued then is
  // released unsent.
  void Run(DataPlane& plane, const std::string& peer_id, const base::Context& ctx);
  void Close();

 private:
  void DropQueued(DataPlane& plane);

  struct Outbound {
    std::vector<PktPtr> pkts;
    Kind kind = Kind::kStream;
  };
  base::Chan<Outbound> queue_;
  std::atomic<bool> closed_{false};
};

}  // namespace zerla::forwarding
