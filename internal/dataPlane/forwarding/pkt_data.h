#pragma once

// The packet descriptor and the pools its parts come from. A descriptor owns its buffer; when
// the descriptor's PktPtr lets go, the buffer goes back to its PacketBuffers and the descriptor,
// cleared, back to its pool: exactly once, on every path, because nothing else can return them.
// Threading: the pools are thread-safe; a descriptor belongs to one queue or task at a time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/buffer_pool.h"
#include "internal/dataPlane/forwarding/object_pool.h"
#include "internal/dataPlane/forwarding/packet_budget.h"

namespace zerla::forwarding {

// Packet buffers of one size (the tunnel MTU), counted so that a leak or a second return shows.
class PacketBuffers {
 public:
  explicit PacketBuffers(size_t size);

  // A buffer of exactly `Size()` bytes.
  [[nodiscard]] base::Buffer Get();
  // Gives `buffer` back; an empty handle counts as a second return.
  void Put(base::Buffer buffer);
  [[nodiscard]] size_t Size() const { return size_; }

  [[nodiscard]] uint64_t Gets() const { return gets_.load(std::memory_order_relaxed); }
  [[nodiscard]] uint64_t Returns() const { return returns_.load(std::memory_order_relaxed); }
  [[nodiscard]] uint64_t DoubleReturns() const {
    return double_returns_.load(std::memory_order_relaxed);
  }

 private:
  const size_t size_;
  base::BufferPool pool_;
  std::atomic<uint64_t> gets_{0};
  std::atomic<uint64_t> returns_{0};
  std::atomic<uint64_t> double_returns_{0};
};

struct pktData {
  std::string PeerId{};         // the neighbour, peer ID text
  int Plen = 0;                 // bytes the read returned
  std::span<uint8_t> Packet{};  // the buffer, or its first Plen bytes after a DNS rewrite
  base::Buffer BufPtr{};        // the pooled buffer behind Packet
  Charge Held{};                // its part of the packet budget, once it is in a flow
};

using PktDataPool = ObjectPool<pktData>;
using PktPtr = PktDataPool::Ptr;

// Descriptors whose buffers go back to `buffers`, which must outlive the pool.
[[nodiscard]] std::unique_ptr<PktDataPool> MakePktDataPool(PacketBuffers& buffers);

// Releases a descriptor and its buffer; an absent descriptor is ignored.
void cleanupPktData(PktPtr pkt);

}  // namespace zerla::forwarding
