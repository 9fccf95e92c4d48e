#pragma once

#include "base/bytes.h"
#include "base/result.h"
#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/wire/header.h"

namespace quic::wire {

// A long header with header protection removed, or one about to be written.
class ExtendedHeader : public Header {
 public:
  protocol::KeyPhaseBit KeyPhase = protocol::KeyPhaseBit::kUndefined;  // unused in long headers
  protocol::PacketNumberLen PacketNumberLen = 0;
  protocol::PacketNumber PacketNumber = 0;

  // Writes the header. The Length field always takes 2 bytes, so that a packer can write the
  // header first and fix the Length once the payload is known; a Length above 16383 is a
  // programming error that stops the process. A bad packet-number length fails and leaves `b`
  // as it was.
  [[nodiscard]] base::Result<void> Append(base::Bytes& b, protocol::Version v) const;
  // The exact number of bytes Append writes.
  [[nodiscard]] protocol::ByteCount GetLength(protocol::Version v) const;
  // One debug line.
  void Log(const utils::Logger& logger) const;

  // Header bytes including the packet number.
  [[nodiscard]] protocol::ByteCount ParsedLen() const { return parsed_len_; }

 private:
  friend class Header;
  protocol::ByteCount parsed_len_ = 0;
};

}  // namespace quic::wire
