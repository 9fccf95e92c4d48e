#include "internal/dataPlane/forwarding/pkt_data.h"

namespace zerla::forwarding {

namespace {

// Enough idle buffers for two full neighbour rings; a longer burst frees what it grew.
constexpr size_t kMaxIdle = 2048;

}  // namespace

PacketBuffers::PacketBuffers(size_t size) : size_(size), pool_({{size, kMaxIdle}}) {}

base::Buffer PacketBuffers::Get() {
  gets_.fetch_add(1, std::memory_order_relaxed);
  return pool_.Get(size_);
}

void PacketBuffers::Put(base::Buffer buffer) {
  if (!buffer || !buffer.Release()) {
    double_returns_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  returns_.fetch_add(1, std::memory_order_relaxed);
}

std::unique_ptr<PktDataPool> MakePktDataPool(PacketBuffers& buffers) {
  return std::make_unique<PktDataPool>(
      [] { return std::make_unique<pktData>(); },
      [&buffers](pktData& pkt) {
        if (pkt.BufPtr) buffers.Put(std::move(pkt.BufPtr));
        pkt.Held.Reset();
        pkt.PeerId.clear();  // keeps its capacity: the next peer ID costs no allocation
        pkt.Plen = 0;
        pkt.Packet = {};
      },
      kMaxIdle);
}

void cleanupPktData(PktPtr pkt) { pkt.reset(); }

}  // namespace zerla::forwarding
