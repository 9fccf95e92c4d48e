#pragma once

// TunnelPacketFrame: a 2-byte little-endian length, then that many bytes of one IP packet. The
// data plane's "/dataplane/v1" streams and the controller link carry these back to back, one
// direction per stream.
// Threading: a TunnelFrameReader belongs to the one task that reads its stream.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "p2p-stack/core/network/mux.h"

namespace zerla::forwarding {

inline constexpr size_t kTunnelFrameHeader = 2;
inline constexpr size_t kMaxTunnelFramePayload = 0xFFFF;

// Bytes `packet` takes once framed.
[[nodiscard]] constexpr size_t TunnelFrameSize(size_t packet) {
  return kTunnelFrameHeader + packet;
}

// Writes the frame of `packet` at the start of `out`, which must hold TunnelFrameSize bytes and
// a packet of at most kMaxTunnelFramePayload bytes; the bytes written.
size_t PutTunnelFrame(std::span<uint8_t> out, base::ByteSpan packet);

// Reads frames through a buffer of its own, so that a frame costs no read of its own when the
// stream hands over several at once.
class TunnelFrameReader {
 public:
  explicit TunnelFrameReader(p2p::network::MuxedStream& stream, size_t buffer_size = 64 * 1024);

  struct Frame {
    size_t length = 0;     // the frame's packet length
    bool skipped = false;  // longer than the caller's buffer: read whole and discarded
  };
  // The next frame: its packet goes to the start of `packet` when it fits, else it is skipped and
  // the reader stays at the next frame. base::kEOF when the stream ends between frames; an end
  // inside a frame or a read failure is an error.
  [[nodiscard]] base::Result<Frame> Next(std::span<uint8_t> packet);
  // Whether the buffer holds the whole next frame, so that Next reads nothing from the stream.
  [[nodiscard]] bool HasWholeFrame() const;

 private:
  // Exactly out.size() bytes; with an empty `out`, discards `skip` bytes instead.
  [[nodiscard]] base::Result<void> ReadExactly(std::span<uint8_t> out, size_t skip);
  [[nodiscard]] base::Result<void> Refill();

  p2p::network::MuxedStream& stream_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace zerla::forwarding
