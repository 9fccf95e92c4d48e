#include "quic/packet_batch.h"

#include <utility>

namespace quic {

void packetBatch::Add(std::shared_ptr<packetHandler> handler, receivedPacket p) {
  ++packets_;
  // A read holds a handful of datagrams for fewer connections still: a scan beats a map.
  for (size_t i = 0; i < used_; ++i) {
    if (groups_[i].handler == handler) {
      groups_[i].packets.push_back(std::move(p));
      return;
    }
  }
  if (used_ == groups_.size()) groups_.emplace_back();
  group& g = groups_[used_++];
  g.handler = std::move(handler);
  g.packets.push_back(std::move(p));
}

void packetBatch::Flush() {
  for (size_t i = 0; i < used_; ++i) {
    group& g = groups_[i];
    g.handler->handlePacketBatch(std::span<receivedPacket>(g.packets));
    g.packets.clear();
    g.handler.reset();
  }
  used_ = 0;
  packets_ = 0;
}

}  // namespace quic
