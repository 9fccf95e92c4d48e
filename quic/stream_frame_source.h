#pragma once

#include <memory>

#include "base/time.h"
#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/wire/flow_control_frames.h"

namespace quic {

// What a stream's getControlFrame yields: a frame with its acknowledgement handler when `ok`,
// and whether the stream has more control frames after this one.
struct StreamControlFrame {
  ackhandler::Frame frame;
  bool ok = false;
  bool has_more = false;
};

// A stream with stream-related control frames to send (RESET_STREAM, STOP_SENDING,
// MAX_STREAM_DATA). Called by the framer with its locks held: it must not call back into it.
class streamControlFrameGetter {
 public:
  virtual ~streamControlFrameGetter() = default;
  [[nodiscard]] virtual StreamControlFrame getControlFrame(base::Time now) = 0;
};

// What a send stream's popStreamFrame yields: a STREAM frame (frame.frame null when none), a
// STREAM_DATA_BLOCKED frame when the stream just became blocked, and whether it has more data.
struct PoppedStreamFrame {
  ackhandler::StreamFrame frame;
  std::unique_ptr<wire::StreamDataBlockedFrame> blocked;
  bool has_more = false;
};

// The part of a send stream the framer's round robin uses. Called with the framer's locks
// held: it must not call back into the framer.
class sendStreamFrameSource {
 public:
  virtual ~sendStreamFrameSource() = default;
  [[nodiscard]] virtual PoppedStreamFrame popStreamFrame(protocol::ByteCount max_bytes,
                                                         protocol::Version v) = 0;
};

}  // namespace quic
