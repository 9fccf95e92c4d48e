#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/wire/frame.h"
#include "quic/internal/wire/frame_reader.h"

namespace quic::wire {

// NEW_CONNECTION_ID (type 0x18): one more connection ID the peer may use, with the token that
// identifies a stateless reset for it.
struct NewConnectionIDFrame final : Frame {
  uint64_t SequenceNumber = 0;
  uint64_t RetirePriorTo = 0;
  protocol::ConnectionID ConnectionID;
  protocol::StatelessResetToken StatelessResetToken{};

  [[nodiscard]] base::Result<void> Append(base::Bytes& b, protocol::Version v) const override;
  [[nodiscard]] protocol::ByteCount Length(protocol::Version v) const override;
  // The reset token is a secret of the connection and is left out of the text.
  [[nodiscard]] std::string String() const override;
};

// RETIRE_CONNECTION_ID (type 0x19): the sender stops using the ID with this sequence number.
struct RetireConnectionIDFrame final : Frame {
  uint64_t SequenceNumber = 0;

  [[nodiscard]] base::Result<void> Append(base::Bytes& b, protocol::Version v) const override;
  [[nodiscard]] protocol::ByteCount Length(protocol::Version v) const override;
  [[nodiscard]] std::string String() const override;
};

[[nodiscard]] base::Result<NewConnectionIDFrame> ParseNewConnectionIDFrame(FrameReader& r);
[[nodiscard]] base::Result<RetireConnectionIDFrame> ParseRetireConnectionIDFrame(FrameReader& r);

}  // namespace quic::wire
