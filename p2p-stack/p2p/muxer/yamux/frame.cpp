/*
 * Converts a frame header between its struct and its wire bytes; whatever decodes also encodes
 * back to the same bytes.
 */
#include "p2p-stack/p2p/muxer/yamux/frame.h"

#include <fmt/format.h>

namespace p2p::yamux {

// A ping request with value 5 becomes 00 02 00 01 00 00 00 00 00 00 00 05.
std::array<uint8_t, kHeaderSize> EncodeHeader(const Header& h) {
  std::array<uint8_t, kHeaderSize> out{};
  out[0] = kProtocolVersion;
  out[1] = static_cast<uint8_t>(h.Type);
  base::StoreUint16(std::span(out).subspan(2), h.Flags);
  base::StoreUint32(std::span(out).subspan(4), h.StreamID);
  base::StoreUint32(std::span(out).subspan(8), h.Length);
  return out;
}

base::Result<Header> DecodeHeader(base::ByteSpan in) {
  if (in.size() < kHeaderSize) {
    return std::unexpected(
        base::Error(fmt::format("yamux header: need {} bytes, have {}", kHeaderSize, in.size())));
  }
  if (in[0] != kProtocolVersion) {
    return std::unexpected(base::Error(fmt::format("yamux: unsupported version {}", in[0])));
  }
  // Tested before the cast, so Type always holds a named enumerator.
  if (in[1] > static_cast<uint8_t>(FrameType::kGoAway)) {
    return std::unexpected(base::Error(fmt::format("yamux: invalid frame type {}", in[1])));
  }
  // Flags, stream ID and length are not judged here; that is left to the session.
  return Header{.Type = static_cast<FrameType>(in[1]),
                .Flags = base::LoadUint16(in.subspan(2)),
                .StreamID = base::LoadUint32(in.subspan(4)),
                .Length = base::LoadUint32(in.subspan(8))};
}

}  // namespace p2p::yamux
