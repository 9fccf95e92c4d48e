/*
 * Writes tunnel frames into a caller's buffer and reads them back from a stream. Next takes the
 * length and then the packet through ReadExactly, which copies from the buffer and calls Refill
 * whenever that runs empty. The unread bytes are those from start_ up to end_, and they carry over
 * from one call of Next to the following one. After an error inside a frame the position in the
 * stream is lost, so the reader cannot be used to find the next frame.
 */
#include "internal/dataPlane/forwarding/tunnel_frame.h"

#include <algorithm>
#include <cstring>
#include <expected>

#include "base/error.h"

namespace zerla::forwarding {
namespace {

// Once a frame has begun, the end of the stream is a broken frame.
base::Error unexpectedEnd(const base::Error& err) {
  return err.Is(base::kEOF) ? base::Error("unexpected EOF inside a tunnel frame") : err;
}

}  // namespace

size_t PutTunnelFrame(std::span<uint8_t> out, base::ByteSpan packet) {
  // Low byte first: a packet of 300 bytes gives 0x2C, 0x01.
  out[0] = static_cast<uint8_t>(packet.size() & 0xFF);
  out[1] = static_cast<uint8_t>(packet.size() >> 8);
  // An empty packet may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!packet.empty()) std::memcpy(out.data() + kTunnelFrameHeader, packet.data(), packet.size());
  return TunnelFrameSize(packet.size());
}

TunnelFrameReader::TunnelFrameReader(p2p::network::MuxedStream& stream, size_t buffer_size)
    : stream_(stream), buf_(buffer_size) {}

base::Result<void> TunnelFrameReader::Refill() {
  // Discards whatever is buffered, so callers come here only when start_ equals end_. A failed
  // read leaves the buffer empty.
  start_ = 0;
  end_ = 0;
  auto n = stream_.Read(buf_);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return std::unexpected(base::kEOF);
  end_ = *n;
  return {};
}

base::Result<void> TunnelFrameReader::ReadExactly(std::span<uint8_t> out, size_t skip) {
  size_t want = out.empty() ? skip : out.size();
  size_t done = 0;
  while (done < want) {
    if (start_ == end_) {
      if (auto r = Refill(); !r) return r;
    }
    // Takes what is there and loops for the rest, so a frame may span several reads or be larger
    // than the buffer.
    size_t n = std::min(want - done, end_ - start_);
    if (!out.empty()) std::memcpy(out.data() + done, buf_.data() + start_, n);
    start_ += n;
    done += n;
  }
  return {};
}

bool TunnelFrameReader::HasWholeFrame() const {
  const size_t buffered = end_ - start_;
  // With a single byte buffered the length cannot be known yet.
  if (buffered < kTunnelFrameHeader) return false;
  const size_t length = size_t{buf_[start_]} | (size_t{buf_[start_ + 1]} << 8);
  return buffered >= TunnelFrameSize(length);
}

base::Result<TunnelFrameReader::Frame> TunnelFrameReader::Next(std::span<uint8_t> packet) {
  uint8_t header[kTunnelFrameHeader];
  if (start_ == end_) {
    // This first refill stands apart so that an end of stream between frames stays a plain kEOF;
    // from the header on, the same end becomes an error.
    if (auto r = Refill(); !r) return std::unexpected(r.error());
  }
  if (auto r = ReadExactly(header, 0); !r) return std::unexpected(unexpectedEnd(r.error()));
  Frame frame{.length = static_cast<size_t>(header[0]) | (static_cast<size_t>(header[1]) << 8)};
  if (frame.length > packet.size()) {
    frame.skipped = true;
    if (auto r = ReadExactly({}, frame.length); !r) {
      return std::unexpected(unexpectedEnd(r.error()));
    }
    return frame;
  }
  // A length of zero passes an empty span with nothing to skip, so no byte is read and the frame
  // is valid.
  if (auto r = ReadExactly(packet.first(frame.length), 0); !r) {
    return std::unexpected(unexpectedEnd(r.error()));
  }
  return frame;
}

}  // namespace zerla::forwarding
