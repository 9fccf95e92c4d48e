#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/result.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/stream.h"
#include "quic/internal/wire/frame.h"
#include "quic/internal/wire/frame_reader.h"

namespace quic::wire {

// A STREAM frame (types 0x08 to 0x0f). An Offset of 0 is never written, so the OFF bit follows
// the value; whether the Length field is written is the sender's choice (DataLenPresent): a
// frame without it runs to the end of its packet.
//
// Frames with large data come from a process-wide pool whose buffers have room for one packet
// (kMaxPacketBufferSize bytes): received frames of 128 bytes or more, and frames split off for
// sending. Whoever finishes with a frame hands it to PutBack, which keeps pooled frames and
// frees the others.
struct StreamFrame final : Frame {
  protocol::StreamID StreamID;
  protocol::ByteCount Offset = 0;
  base::Bytes Data;
  bool Fin = false;
  bool DataLenPresent = false;

  // Fails with "StreamFrame: attempting to write empty frame without FIN" when there is
  // neither data nor FIN.
  [[nodiscard]] base::Result<void> Append(base::Bytes& b, protocol::Version v) const override;
  // Append without the data: the frame's header, for a packet sealed from the data where it
  // lies. Fails as Append does.
  [[nodiscard]] base::Result<void> AppendHeader(base::Bytes& b, protocol::Version v) const;
  [[nodiscard]] protocol::ByteCount Length(protocol::Version v) const override;
  [[nodiscard]] std::string String() const override;

  [[nodiscard]] protocol::ByteCount DataLen() const {
    return static_cast<protocol::ByteCount>(Data.size());
  }
  // The most data bytes a frame with this stream ID, offset and length choice can carry within
  // max_size bytes; 0 when not even the header fits.
  [[nodiscard]] protocol::ByteCount MaxDataLen(protocol::ByteCount max_size,
                                               protocol::Version v) const;
  // Cuts the frame to fit max_size. Returns (the leading part, true) after a split, leaving this
  // frame the rest at the higher offset with its FIN; (nullptr, true) when not one data byte
  // fits; (nullptr, false) when the frame fits as it is.
  [[nodiscard]] std::pair<std::unique_ptr<StreamFrame>, bool> MaybeSplitOffFrame(
      protocol::ByteCount max_size, protocol::Version v);

  // Whether this frame belongs to the pool.
  [[nodiscard]] bool FromPool() const { return from_pool_; }
  // Returns a pooled frame to the pool; other frames are simply freed. A pooled frame whose
  // buffer was replaced by one of another size is a programming error that stops the process.
  static void PutBack(std::unique_ptr<StreamFrame> frame);

 private:
  friend std::unique_ptr<StreamFrame> GetStreamFrame();
  bool from_pool_ = false;
};

// A cleared frame from the pool, its buffer with room for kMaxPacketBufferSize bytes. Thread-safe.
[[nodiscard]] std::unique_ptr<StreamFrame> GetStreamFrame();

// Parses the body of a STREAM frame of `type`. Data of 128 bytes or more goes into a pooled
// frame, so more than kMaxPacketBufferSize bytes of it fail with "EOF".
[[nodiscard]] base::Result<std::unique_ptr<StreamFrame>> ParseStreamFrame(FrameReader& r,
                                                                          uint64_t type);

}  // namespace quic::wire
