#pragma once

// The frame records of packet events. A traced frame that is the wire frame itself is valid only
// while the tracer's callback runs, and the trace is written later on the writer's task, so a
// record holds a copy of what it shows, taken when it is made.

#include <span>
#include <variant>
#include <vector>

#include "quic/internal/wire/ack_frame.h"
#include "quic/internal/wire/connection_close_frame.h"
#include "quic/internal/wire/connection_id_frames.h"
#include "quic/internal/wire/empty_frames.h"
#include "quic/internal/wire/flow_control_frames.h"
#include "quic/internal/wire/new_token_frame.h"
#include "quic/internal/wire/path_frames.h"
#include "quic/internal/wire/stream_control_frames.h"
#include "quic/internal/wire/stream_limit_frames.h"
#include "quic/logging/frame.h"
#include "quic/qlog/json_writer.h"

namespace quic::qlog {

// Every kind a traced frame can be.
using FrameCopy =
    std::variant<wire::AckFrame, wire::ResetStreamFrame, wire::StopSendingFrame,
                 logging::CryptoFrame, wire::NewTokenFrame, logging::StreamFrame,
                 wire::MaxDataFrame, wire::MaxStreamDataFrame, wire::MaxStreamsFrame,
                 wire::DataBlockedFrame, wire::StreamDataBlockedFrame, wire::StreamsBlockedFrame,
                 wire::NewConnectionIDFrame, wire::RetireConnectionIDFrame,
                 wire::PathChallengeFrame, wire::PathResponseFrame, wire::ConnectionCloseFrame,
                 logging::DatagramFrame, wire::PingFrame, wire::HandshakeDoneFrame>;

struct frame {
  // Copies `f`. A wire frame of a kind that cannot be traced is a programming error that stops
  // the process with "unknown frame type".
  explicit frame(const logging::Frame& f);

  FrameCopy Frame;

  // The frame's JSON object.
  void Encode(JsonWriter& w) const;
};

// A packet's frames, in order.
struct frames {
  explicit frames(std::span<const logging::Frame> fs);

  std::vector<frame> List;

  // The JSON array of the frames.
  void Encode(JsonWriter& w) const;
};

}  // namespace quic::qlog
