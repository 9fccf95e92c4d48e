#include "quic/internal/ackhandler/packet.h"

#include <mutex>
#include <utility>

#include "base/sync.h"

namespace quic::ackhandler {
namespace {

// Enough for the packets in flight of a few busy connections; beyond that records are freed, so
// one burst does not pin its peak memory for the life of the process.
constexpr size_t kMaxPooledPackets = 4096;

struct PacketPool {
  base::Mutex mu;
  std::vector<std::unique_ptr<packet>> free;
};

PacketPool& Pool() {
  static PacketPool* pool = new PacketPool();  // never destroyed: connections may outlive main
  return *pool;
}

}  // namespace

std::unique_ptr<packet> GetPacket() {
  std::unique_ptr<packet> p;
  {
    PacketPool& pool = Pool();
    std::lock_guard lock(pool.mu);
    if (!pool.free.empty()) {
      p = std::move(pool.free.back());
      pool.free.pop_back();
    }
  }
  if (!p) return std::make_unique<packet>();
  // The frame lists were emptied on the way in; their storage is what pooling keeps.
  p->SendTime = base::Time{};
  p->PacketNumber = protocol::kInvalidPacketNumber;
  p->LargestAcked = protocol::kInvalidPacketNumber;
  p->Length = 0;
  p->EncryptionLevel = protocol::EncryptionLevel{};
  p->IsPathMTUProbePacket = false;
  p->includedInBytesInFlight = false;
  p->skippedPacket = false;
  p->isPathProbePacket = false;
  return p;
}

void PutPacket(std::unique_ptr<packet> p) {
  if (!p) return;
  for (StreamFrame& f : p->StreamFrames) {
    if (f.frame) wire::StreamFrame::PutBack(std::move(f.frame));
  }
  p->StreamFrames.clear();
  p->Frames.clear();
  PacketPool& pool = Pool();
  std::lock_guard lock(pool.mu);
  if (pool.free.size() < kMaxPooledPackets) pool.free.push_back(std::move(p));
}

}  // namespace quic::ackhandler
