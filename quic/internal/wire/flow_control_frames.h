#pragma once

#include <string>

#include "base/result.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/stream.h"
#include "quic/internal/wire/frame.h"
#include "quic/internal/wire/frame_reader.h"

namespace quic::wire {

// MAX_DATA (type 0x10): the connection-wide data limit.
struct MaxDataFrame final : Frame {
  protocol::ByteCount MaximumData = 0;

  [[nodiscard]] base::Result<void> Append(base::Bytes& b, protocol::Version v) const override;
  [[nodiscard]] protocol::ByteCount Length(protocol::Version v) const override;
  [[nodiscard]] std::string String() const override;
};

// MAX_STREAM_DATA (type 0x11): the data limit of one stream.
struct MaxStreamDataFrame final : Frame {
  protocol::StreamID StreamID;
  protocol::ByteCount MaximumStreamData = 0;

  [[nodiscard]] base::Result<void> Append(base::Bytes& b, protocol::Version v) const override;
  [[nodiscard]] protocol::ByteCount Length(protocol::Version v) const override;
  [[nodiscard]] std::string String() const override;
};

// DATA_BLOCKED (type 0x14): the sender has data but reached the connection limit.
struct DataBlockedFrame final : Frame {
  protocol::ByteCount MaximumData = 0;

  [[nodiscard]] base::Result<void> Append(base::Bytes& b, protocol::Version v) const override;
  [[nodiscard]] protocol::ByteCount Length(protocol::Version v) const override;
  [[nodiscard]] std::string String() const override;
};

// STREAM_DATA_BLOCKED (type 0x15): the sender reached one stream's limit.
struct StreamDataBlockedFrame final : Frame {
  protocol::StreamID StreamID;
  protocol::ByteCount MaximumStreamData = 0;

  [[nodiscard]] base::Result<void> Append(base::Bytes& b, protocol::Version v) const override;
  [[nodiscard]] protocol::ByteCount Length(protocol::Version v) const override;
  [[nodiscard]] std::string String() const override;
};

// The limits are taken as sent; checking them against stream state is the connection's job.
[[nodiscard]] base::Result<MaxDataFrame> ParseMaxDataFrame(FrameReader& r);
[[nodiscard]] base::Result<MaxStreamDataFrame> ParseMaxStreamDataFrame(FrameReader& r);
[[nodiscard]] base::Result<DataBlockedFrame> ParseDataBlockedFrame(FrameReader& r);
[[nodiscard]] base::Result<StreamDataBlockedFrame> ParseStreamDataBlockedFrame(FrameReader& r);

}  // namespace quic::wire
