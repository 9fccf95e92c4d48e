#pragma once

#include <cstdint>
#include <span>

#include "base/buffer_pool.h"

namespace quic {

// Capacity of every pooled buffer that holds one packet.
inline constexpr size_t kPacketBufferSize = 1452;
// Capacity of a buffer holding a segmentation-offload batch.
inline constexpr size_t kLargePacketBufferSize = 20480;

// The pooled buffer of one datagram on its way out, with exactly one holder at a time: the
// packer fills it, the send queue takes it over and drops it once written. Dropping the handle
// returns the bytes to their pool. Move-only, so a holder that handed it on can
// neither use it again nor return it a second time; a moved-from handle is empty.
// Threading: one holder at a time.
class packetBuffer {
 public:
  packetBuffer() = default;
  // Takes over `storage`; a capacity other than kPacketBufferSize or kLargePacketBufferSize
  // stops the process, since only those sizes may ever go back to the pool as packet buffers.
  explicit packetBuffer(base::Buffer storage);
  packetBuffer(packetBuffer&&) noexcept = default;
  packetBuffer& operator=(packetBuffer&&) noexcept = default;

  // False for an empty handle.
  explicit operator bool() const { return static_cast<bool>(storage_); }
  [[nodiscard]] std::span<uint8_t> Data() { return storage_.Data(); }
  [[nodiscard]] std::span<const uint8_t> Data() const { return storage_.Data(); }
  [[nodiscard]] int64_t Len() const { return static_cast<int64_t>(storage_.Len()); }
  [[nodiscard]] int64_t Cap() const { return static_cast<int64_t>(storage_.Cap()); }
  // Sets the length in use; beyond Cap() it stops the process.
  void SetLen(size_t len);

 private:
  base::Buffer storage_;
};

// A buffer of kPacketBufferSize capacity and length 0 from the process-wide pool.
[[nodiscard]] packetBuffer getPacketBuffer();
// A buffer of kLargePacketBufferSize capacity and length 0.
[[nodiscard]] packetBuffer getLargePacketBuffer();

}  // namespace quic
