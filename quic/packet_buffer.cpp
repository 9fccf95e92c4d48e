#include "quic/packet_buffer.h"

#include "quic/internal/protocol/panic.h"

namespace quic {
namespace {

// Both sizes are classes of the process-wide pool, so buffers of either size are recycled there.
packetBuffer* TakeFromPool(size_t capacity) {
  base::Buffer storage = base::SharedBufferPool().Get(capacity);
  if (storage.Cap() != capacity || !storage.SetLen(0)) {
    protocol::Panic("packet buffer pool returned a buffer of the wrong size");
  }
  return new packetBuffer(std::move(storage));
}

}  // namespace

void packetBuffer::SetLen(size_t len) {
  if (!storage_.SetLen(len)) protocol::Panic("packetBuffer length beyond its capacity");
}

void packetBuffer::Split() { ref_count_.fetch_add(1, std::memory_order_acq_rel); }

void packetBuffer::Decrement() {
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1 < 0) {
    protocol::Panic("negative packetBuffer refCount");
  }
}

void packetBuffer::MaybeRelease() {
  if (ref_count_.load(std::memory_order_acquire) == 0) PutBack();
}

void packetBuffer::Release() {
  const int64_t left = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left < 0) protocol::Panic("negative packetBuffer refCount");
  if (left != 0) protocol::Panic("packetBuffer refCount not zero");
  PutBack();
}

void packetBuffer::PutBack() {
  if (storage_.Cap() != kPacketBufferSize && storage_.Cap() != kLargePacketBufferSize) {
    protocol::Panic("putPacketBuffer called with packet of wrong size!");
  }
  if (!storage_.Release()) protocol::Panic("packetBuffer returned twice");
  delete this;
}

packetBuffer* getPacketBuffer() { return TakeFromPool(kPacketBufferSize); }

packetBuffer* getLargePacketBuffer() { return TakeFromPool(kLargePacketBufferSize); }

}  // namespace quic
