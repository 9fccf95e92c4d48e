/*
 * Moves packets through two bounded queues: Read waits on one for what the test feeds, and Write
 * fills the other without waiting.
 */
#include "internal/dataPlane/forwarding/testing/memory_device.h"

#include <algorithm>

namespace zerla::forwarding::testing {

base::Result<size_t> MemoryDevice::Read(const base::Context& ctx, std::span<uint8_t> buf) {
  auto next = reads_.Pop(ctx);
  if (!next) return std::unexpected(next.error());
  if (auto* err = std::get_if<base::Error>(&*next)) return std::unexpected(*err);
  const auto& packet = std::get<base::Bytes>(*next);
  // A packet longer than the buffer is cut and its tail lost: 1500 bytes read into 1280 return
  // 1280.
  size_t n = std::min(packet.size(), buf.size());
  std::copy_n(packet.begin(), n, buf.begin());
  return n;
}

base::Result<void> MemoryDevice::Write(base::ByteSpan packet) {
  if (!writes_.TryPush(base::Bytes(packet.begin(), packet.end()))) {
    return std::unexpected(base::Error("device write queue full"));
  }
  return {};
}

}  // namespace zerla::forwarding::testing
