#pragma once

#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "quic/internal/wire/frame.h"
#include "quic/internal/wire/frame_reader.h"

namespace quic::wire {

// NEW_TOKEN (type 0x07): an address-validation token for a later connection; never empty.
struct NewTokenFrame final : Frame {
  base::Bytes Token;

  [[nodiscard]] base::Result<void> Append(base::Bytes& b, protocol::Version v) const override;
  [[nodiscard]] protocol::ByteCount Length(protocol::Version v) const override;
  // The token lets its holder skip address validation, so the text shows only its size.
  [[nodiscard]] std::string String() const override;
};

// An empty token fails with "token must not be empty".
[[nodiscard]] base::Result<NewTokenFrame> ParseNewTokenFrame(FrameReader& r);

}  // namespace quic::wire
