#include "quic/packet_buffer.h"

#include <utility>

#include "quic/internal/protocol/panic.h"

namespace quic {
namespace {

// Both sizes are classes of the process-wide pool, so buffers of either size are recycled there.
packetBuffer TakeFromPool(size_t capacity) {
  packetBuffer buffer(base::SharedBufferPool().Get(capacity));
  buffer.SetLen(0);
  return buffer;
}

}  // namespace

packetBuffer::packetBuffer(base::Buffer storage) : storage_(std::move(storage)) {
  if (storage_.Cap() != kPacketBufferSize && storage_.Cap() != kLargePacketBufferSize) {
    protocol::Panic("packetBuffer of wrong size");
  }
}

void packetBuffer::SetLen(size_t len) {
  if (!storage_.SetLen(len)) protocol::Panic("packetBuffer length beyond its capacity");
}

packetBuffer getPacketBuffer() { return TakeFromPool(kPacketBufferSize); }

packetBuffer getLargePacketBuffer() { return TakeFromPool(kLargePacketBufferSize); }

}  // namespace quic
