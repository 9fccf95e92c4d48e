#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "quic/internal/wire/frame.h"
#include "quic/internal/wire/frame_reader.h"

namespace quic::wire {

// CONNECTION_CLOSE: type 0x1c for a transport error, which names the frame type that caused
// it, and 0x1d for an application's error, which does not.
struct ConnectionCloseFrame final : Frame {
  bool IsApplicationError = false;
  uint64_t ErrorCode = 0;
  uint64_t FrameType = 0;
  // Any bytes the peer sent; nothing checks their encoding.
  std::string ReasonPhrase;

  [[nodiscard]] base::Result<void> Append(base::Bytes& b, protocol::Version v) const override;
  [[nodiscard]] protocol::ByteCount Length(protocol::Version v) const override;
  [[nodiscard]] std::string String() const override;
};

[[nodiscard]] base::Result<ConnectionCloseFrame> ParseConnectionCloseFrame(FrameReader& r,
                                                                           uint64_t type);

}  // namespace quic::wire
