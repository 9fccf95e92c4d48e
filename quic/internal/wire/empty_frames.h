#pragma once

#include <string>

#include "base/result.h"
#include "quic/internal/wire/frame.h"

namespace quic::wire {

// PING (type 0x01): asks for an acknowledgement and nothing else.
struct PingFrame final : Frame {
  [[nodiscard]] base::Result<void> Append(base::Bytes& b, protocol::Version v) const override;
  [[nodiscard]] protocol::ByteCount Length(protocol::Version v) const override;
  [[nodiscard]] std::string String() const override;
};

// HANDSHAKE_DONE (type 0x1e): the server confirms the handshake.
struct HandshakeDoneFrame final : Frame {
  [[nodiscard]] base::Result<void> Append(base::Bytes& b, protocol::Version v) const override;
  [[nodiscard]] protocol::ByteCount Length(protocol::Version v) const override;
  [[nodiscard]] std::string String() const override;
};

}  // namespace quic::wire
