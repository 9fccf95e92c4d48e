#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/result.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/wire/frame.h"
#include "quic/internal/wire/frame_reader.h"

namespace quic::wire {

// A CRYPTO frame (type 0x06): handshake data at an offset of its level's crypto stream.
struct CryptoFrame final : Frame {
  protocol::ByteCount Offset = 0;
  base::Bytes Data;

  [[nodiscard]] base::Result<void> Append(base::Bytes& b, protocol::Version v) const override;
  [[nodiscard]] protocol::ByteCount Length(protocol::Version v) const override;
  [[nodiscard]] std::string String() const override;

  [[nodiscard]] protocol::ByteCount DataLen() const {
    return static_cast<protocol::ByteCount>(Data.size());
  }
  // The most data bytes a frame at this offset can carry within max_size bytes.
  [[nodiscard]] protocol::ByteCount MaxDataLen(protocol::ByteCount max_size) const;
  // As StreamFrame::MaybeSplitOffFrame: the leading part is returned, this frame keeps the rest.
  [[nodiscard]] std::pair<std::optional<CryptoFrame>, bool> MaybeSplitOffFrame(
      protocol::ByteCount max_size, protocol::Version v);
};

[[nodiscard]] base::Result<CryptoFrame> ParseCryptoFrame(FrameReader& r);

}  // namespace quic::wire
