#pragma once

#include <variant>

#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/stream.h"
#include "quic/internal/wire/ack_frame.h"
#include "quic/internal/wire/frame.h"

namespace quic::logging {

// Frames with data are traced without it.
struct StreamFrame {
  protocol::StreamID StreamID;
  protocol::ByteCount Offset = 0;
  protocol::ByteCount Length = 0;
  bool Fin = false;
};

struct CryptoFrame {
  protocol::ByteCount Offset = 0;
  protocol::ByteCount Length = 0;
};

struct DatagramFrame {
  protocol::ByteCount Length = 0;
};

// A frame as a tracer sees it. An ACK is a deep copy, since the ACK record is reused for the
// next packet; any other frame is the wire frame itself, valid for the duration of the
// callback only.
using Frame =
    std::variant<StreamFrame, CryptoFrame, DatagramFrame, wire::AckFrame, const wire::Frame*>;

[[nodiscard]] Frame ToTracingFrame(const wire::Frame& f);

}  // namespace quic::logging
