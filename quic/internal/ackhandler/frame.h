#pragma once

#include <memory>

#include "quic/internal/wire/frame.h"
#include "quic/internal/wire/stream_frame.h"

namespace quic::ackhandler {

// The owner of a sent frame, told of its fate once: acknowledged or lost. The frame's ownership
// passes with the call, so a lost frame can be queued again without a copy and an acknowledged
// pooled frame can go back to its pool.
class FrameHandler {
 public:
  virtual ~FrameHandler() = default;
  virtual void OnAcked(std::unique_ptr<wire::Frame> f) = 0;
  virtual void OnLost(std::unique_ptr<wire::Frame> f) = 0;
};

// The same for STREAM frames, typed so that a send stream gets its frames back without a cast.
class StreamFrameHandler {
 public:
  virtual ~StreamFrameHandler() = default;
  virtual void OnAcked(std::unique_ptr<wire::StreamFrame> f) = 0;
  virtual void OnLost(std::unique_ptr<wire::StreamFrame> f) = 0;
};

// A frame in a sent packet with the owner to tell; a frame without one (handler null) is simply
// dropped when its packet is acknowledged or lost.
struct Frame {
  std::unique_ptr<wire::Frame> frame;
  FrameHandler* handler = nullptr;
};

// A STREAM frame in a sent packet. Without a handler the frame goes back to its pool
// (wire::StreamFrame::PutBack) when its packet is acknowledged or lost.
struct StreamFrame {
  std::unique_ptr<wire::StreamFrame> frame;
  StreamFrameHandler* handler = nullptr;
};

}  // namespace quic::ackhandler
