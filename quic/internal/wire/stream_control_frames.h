#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/stream.h"
#include "quic/internal/wire/frame.h"
#include "quic/internal/wire/frame_reader.h"

namespace quic::wire {

// The application's code for abandoning one stream.
using StreamErrorCode = uint64_t;

// RESET_STREAM (type 0x04): the sender abandons its side of a stream at FinalSize.
struct ResetStreamFrame final : Frame {
  protocol::StreamID StreamID;
  StreamErrorCode ErrorCode = 0;
  protocol::ByteCount FinalSize = 0;

  [[nodiscard]] base::Result<void> Append(base::Bytes& b, protocol::Version v) const override;
  [[nodiscard]] protocol::ByteCount Length(protocol::Version v) const override;
  [[nodiscard]] std::string String() const override;
};

// STOP_SENDING (type 0x05): the receiver asks the peer to stop sending on a stream.
struct StopSendingFrame final : Frame {
  protocol::StreamID StreamID;
  StreamErrorCode ErrorCode = 0;

  [[nodiscard]] base::Result<void> Append(base::Bytes& b, protocol::Version v) const override;
  [[nodiscard]] protocol::ByteCount Length(protocol::Version v) const override;
  [[nodiscard]] std::string String() const override;
};

[[nodiscard]] base::Result<ResetStreamFrame> ParseResetStreamFrame(FrameReader& r);
[[nodiscard]] base::Result<StopSendingFrame> ParseStopSendingFrame(FrameReader& r);

}  // namespace quic::wire
