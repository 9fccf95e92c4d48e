#pragma once

// An in-memory packet device for tests and benchmarks: packets (or read failures) fed in are
// what Read returns, in order; what is written is kept for the test to take.

#include <cstdint>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/chan.h"
#include "base/error.h"
#include "internal/dataPlane/forwarding/packet_device.h"

namespace zerla::forwarding::testing {

class MemoryDevice final : public PacketDevice {
 public:
  explicit MemoryDevice(size_t capacity = 4096) : reads_(capacity), writes_(capacity) {}

  // False when the read queue is full.
  bool Feed(base::Bytes packet) { return reads_.TryPush(std::move(packet)); }
  bool FeedError(base::Error err) { return reads_.TryPush(std::move(err)); }
  // Reads queued and not yet taken by the reader.
  [[nodiscard]] size_t Pending() const { return reads_.Size(); }
  [[nodiscard]] base::Chan<base::Bytes>& Written() { return writes_; }

  base::Result<size_t> Read(const base::Context& ctx, std::span<uint8_t> buf) override;
  base::Result<void> Write(base::ByteSpan packet) override;

 private:
  base::Chan<std::variant<base::Bytes, base::Error>> reads_;
  base::Chan<base::Bytes> writes_;
};

}  // namespace zerla::forwarding::testing
