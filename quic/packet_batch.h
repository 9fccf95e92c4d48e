#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "quic/packet_handler.h"
#include "quic/received_packet.h"

namespace quic {

// The packets of one socket read, grouped by the handler they are routed to, so that each
// connection takes all of its packets of the read at once and its run loop wakes once per
// read instead of once per packet. Arrival order holds within each handler. One task (the
// receive task) only.
// A read under receive offload may carry hundreds of datagrams: the reader hands a batch over
// once it holds this many, which keeps one read well under a connection's intake bound.
inline constexpr size_t kMaxBatchPackets = 64;

class packetBatch {
 public:
  void Add(std::shared_ptr<packetHandler> handler, receivedPacket p);
  // Hands every handler its packets and empties the batch; the grouping storage stays for the
  // next read.
  void Flush();
  [[nodiscard]] bool Empty() const { return packets_ == 0; }
  [[nodiscard]] size_t Packets() const { return packets_; }

 private:
  struct group {
    std::shared_ptr<packetHandler> handler;
    std::vector<receivedPacket> packets;
  };
  std::vector<group> groups_;
  size_t used_ = 0;
  size_t packets_ = 0;
};

}  // namespace quic
