#pragma once

// The data plane's door to the TUN device. The reader and the receivers see this, never a
// descriptor, so that tests and benchmarks can hand them an in-memory pair. One reader, any
// number of writers.

#include <cstddef>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"

namespace zerla::forwarding {

class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  // Blocks until one packet is read into `buf` (its length), a read fails, or `ctx` is done
  // (its cause). A packet longer than `buf` is cut to it.
  [[nodiscard]] virtual base::Result<size_t> Read(const base::Context& ctx,
                                                  std::span<uint8_t> buf) = 0;
  // Writes one packet.
  [[nodiscard]] virtual base::Result<void> Write(base::ByteSpan packet) = 0;
};

// The TUN descriptor `fd`, borrowed: it outlives the device.
[[nodiscard]] std::unique_ptr<PacketDevice> TunPacketDevice(int fd);

}  // namespace zerla::forwarding
