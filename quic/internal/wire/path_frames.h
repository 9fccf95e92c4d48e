#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "quic/internal/wire/frame.h"
#include "quic/internal/wire/frame_reader.h"

namespace quic::wire {

// PATH_CHALLENGE (type 0x1a): 8 bytes the peer is to echo in a PATH_RESPONSE.
struct PathChallengeFrame final : Frame {
  std::array<uint8_t, 8> Data{};

  [[nodiscard]] base::Result<void> Append(base::Bytes& b, protocol::Version v) const override;
  [[nodiscard]] protocol::ByteCount Length(protocol::Version v) const override;
  [[nodiscard]] std::string String() const override;
};

// PATH_RESPONSE (type 0x1b): the 8 bytes of a PATH_CHALLENGE, echoed.
struct PathResponseFrame final : Frame {
  std::array<uint8_t, 8> Data{};

  [[nodiscard]] base::Result<void> Append(base::Bytes& b, protocol::Version v) const override;
  [[nodiscard]] protocol::ByteCount Length(protocol::Version v) const override;
  [[nodiscard]] std::string String() const override;
};

// Both take the next 8 bytes; fewer fail with "EOF".
[[nodiscard]] base::Result<PathChallengeFrame> ParsePathChallengeFrame(FrameReader& r);
[[nodiscard]] base::Result<PathResponseFrame> ParsePathResponseFrame(FrameReader& r);

}  // namespace quic::wire
