#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "quic/internal/wire/frame.h"
#include "quic/internal/wire/frame_reader.h"

namespace quic::wire {

// DATAGRAM: type 0x31 with a Length field, 0x30 without one, whose data then runs to the end of
// the packet. Outgoing frames always carry the Length field so that they may stand anywhere.
struct DatagramFrame final : Frame {
  bool DataLenPresent = false;
  base::Bytes Data;

  [[nodiscard]] base::Result<void> Append(base::Bytes& b, protocol::Version v) const override;
  [[nodiscard]] protocol::ByteCount Length(protocol::Version v) const override;
  [[nodiscard]] std::string String() const override;

  // The most payload bytes a frame with this length choice can carry within max_size bytes.
  [[nodiscard]] protocol::ByteCount MaxDataLen(protocol::ByteCount max_size,
                                               protocol::Version v) const;
};

[[nodiscard]] base::Result<DatagramFrame> ParseDatagramFrame(FrameReader& r, uint64_t type);

}  // namespace quic::wire
