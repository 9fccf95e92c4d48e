#pragma once

#include <string>

#include "base/error.h"
#include "quic/internal/protocol/stream.h"
#include "quic/internal/wire/stream_control_frames.h"

namespace quic {

// One direction of a stream was abandoned, by this side or by the peer, with the application's
// code. Match it with err.As<StreamError>() and StreamError::Is.
struct StreamError {
  protocol::StreamID StreamID;
  wire::StreamErrorCode ErrorCode = 0;
  bool Remote = false;

  // "stream 4 canceled by remote with error code 16"
  [[nodiscard]] std::string Error() const;
  [[nodiscard]] bool Is(const StreamError& other) const {
    return StreamID == other.StreamID && ErrorCode == other.ErrorCode && Remote == other.Remote;
  }
};

[[nodiscard]] base::Error ToError(StreamError e);

// The payload of a passed stream read or write deadline: a time-out, and worth trying again.
struct deadlineError {
  [[nodiscard]] bool Timeout() const { return true; }
  [[nodiscard]] bool Temporary() const { return true; }
};

// The one deadline error both stream halves return: "deadline exceeded", wrapping
// base::kDeadlineExceeded (what socket deadlines give), so a caller may test for either.
[[nodiscard]] const base::Error& ErrDeadline();

}  // namespace quic
