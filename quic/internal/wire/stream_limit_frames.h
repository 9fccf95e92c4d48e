#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "quic/internal/protocol/stream.h"
#include "quic/internal/wire/frame.h"
#include "quic/internal/wire/frame_reader.h"

namespace quic::wire {

// MAX_STREAMS (0x12 bidirectional, 0x13 unidirectional): how many streams of a kind the peer
// may open in total.
struct MaxStreamsFrame final : Frame {
  protocol::StreamType Type = protocol::StreamType::kUni;
  protocol::StreamNum MaxStreamNum;

  [[nodiscard]] base::Result<void> Append(base::Bytes& b, protocol::Version v) const override;
  [[nodiscard]] protocol::ByteCount Length(protocol::Version v) const override;
  [[nodiscard]] std::string String() const override;
};

// STREAMS_BLOCKED (0x16 bidirectional, 0x17 unidirectional): the sender wants more streams of a
// kind than StreamLimit.
struct StreamsBlockedFrame final : Frame {
  protocol::StreamType Type = protocol::StreamType::kUni;
  protocol::StreamNum StreamLimit;

  [[nodiscard]] base::Result<void> Append(base::Bytes& b, protocol::Version v) const override;
  [[nodiscard]] protocol::ByteCount Length(protocol::Version v) const override;
  [[nodiscard]] std::string String() const override;
};

// Both take the kind from `type`; a count above 2^60 fails with "<n> exceeds the maximum stream
// count".
[[nodiscard]] base::Result<MaxStreamsFrame> ParseMaxStreamsFrame(FrameReader& r, uint64_t type);
[[nodiscard]] base::Result<StreamsBlockedFrame> ParseStreamsBlockedFrame(FrameReader& r,
                                                                         uint64_t type);

}  // namespace quic::wire
