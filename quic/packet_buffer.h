#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "base/buffer_pool.h"

namespace quic {

// Capacity of every pooled buffer that holds one packet.
inline constexpr size_t kPacketBufferSize = 1452;
// Capacity of a buffer holding a segmentation-offload batch.
inline constexpr size_t kLargePacketBufferSize = 20480;

// A pooled packet buffer shared by an explicit number of holders, for the hand-offs where
// one buffer is passed along by pointer: the packer fills it, the send queue owns it, the send
// task returns it. The count lives here, apart from the pool's own bookkeeping, so that a
// holder's mistake (one release too many, a release while others still hold it) stops the
// process at once instead of handing the bytes to a second user.
// Threading: the count is atomic; the bytes belong to the holders.
class packetBuffer {
 public:
  // Wraps `storage` with one holder. Only buffers of kPacketBufferSize or
  // kLargePacketBufferSize capacity can ever go back to a pool.
  explicit packetBuffer(base::Buffer storage) : storage_(std::move(storage)) {}
  packetBuffer(const packetBuffer&) = delete;
  packetBuffer& operator=(const packetBuffer&) = delete;

  [[nodiscard]] std::span<uint8_t> Data() { return storage_.Data(); }
  [[nodiscard]] std::span<const uint8_t> Data() const { return storage_.Data(); }
  [[nodiscard]] int64_t Len() const { return static_cast<int64_t>(storage_.Len()); }
  [[nodiscard]] int64_t Cap() const { return static_cast<int64_t>(storage_.Cap()); }
  // Sets the length in use; beyond Cap() it stops the process.
  void SetLen(size_t len);
  [[nodiscard]] int64_t RefCount() const { return ref_count_.load(std::memory_order_acquire); }

  // One more holder.
  void Split();
  // One holder fewer, without returning the buffer.
  void Decrement();
  // Returns the buffer (and frees this object) when no holder is left.
  void MaybeRelease();
  // The last holder lets go: returns the buffer and frees this object.
  void Release();

 private:
  ~packetBuffer() = default;
  void PutBack();

  base::Buffer storage_;
  std::atomic<int64_t> ref_count_{1};
};

// A buffer of kPacketBufferSize capacity with one holder and length 0. Free it with Release().
[[nodiscard]] packetBuffer* getPacketBuffer();
// A buffer of kLargePacketBufferSize capacity with one holder and length 0.
[[nodiscard]] packetBuffer* getLargePacketBuffer();

}  // namespace quic
