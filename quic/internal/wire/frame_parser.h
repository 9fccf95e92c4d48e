#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "base/bytes.h"
#include "base/result.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/wire/ack_frame.h"
#include "quic/internal/wire/connection_close_frame.h"
#include "quic/internal/wire/connection_id_frames.h"
#include "quic/internal/wire/crypto_frame.h"
#include "quic/internal/wire/datagram_frame.h"
#include "quic/internal/wire/empty_frames.h"
#include "quic/internal/wire/flow_control_frames.h"
#include "quic/internal/wire/frame.h"
#include "quic/internal/wire/new_token_frame.h"
#include "quic/internal/wire/path_frames.h"
#include "quic/internal/wire/stream_control_frames.h"
#include "quic/internal/wire/stream_frame.h"
#include "quic/internal/wire/stream_limit_frames.h"

namespace quic::wire {

// One frame from a packet payload. An AckFrame* points at the parser's own record, which the
// next ACK frame overwrites: finish with it before parsing on. A StreamFrame belongs to the
// caller, who hands it to StreamFrame::PutBack when its data is consumed.
using ParsedFrame =
    std::variant<PingFrame, AckFrame*, ResetStreamFrame, StopSendingFrame, CryptoFrame,
                 NewTokenFrame, std::unique_ptr<StreamFrame>, MaxDataFrame, MaxStreamDataFrame,
                 MaxStreamsFrame, DataBlockedFrame, StreamDataBlockedFrame, StreamsBlockedFrame,
                 NewConnectionIDFrame, RetireConnectionIDFrame, PathChallengeFrame,
                 PathResponseFrame, ConnectionCloseFrame, HandshakeDoneFrame, DatagramFrame>;

// The frame record behind a parsed value, for what every frame offers (size, log text).
[[nodiscard]] const Frame& AsFrame(const ParsedFrame& frame);

struct ParseResult {
  // Bytes taken from the front of the data: PADDING, the frame type and the frame body.
  size_t consumed = 0;
  // None when only PADDING was left.
  std::optional<ParsedFrame> frame;
};

// Turns decrypted packet payloads into frames, one frame per call. Owned by one connection and
// used only on its run loop.
class FrameParser {
 public:
  FrameParser(const FrameParser&) = delete;
  FrameParser& operator=(const FrameParser&) = delete;

  // Parses the next frame from the front of `data`, skipping PADDING. Every failure, a frame
  // that `level` must not carry and an unknown frame type included, is a FRAME_ENCODING_ERROR
  // (a qerr::TransportError payload) naming the frame type when one was read.
  [[nodiscard]] base::Result<ParseResult> ParseNext(base::ByteSpan data,
                                                    protocol::EncryptionLevel level,
                                                    protocol::Version v);

  // The peer's ack_delay_exponent, applied to ACK frames of 1-RTT packets; the other levels
  // always use the default of 3.
  void SetAckDelayExponent(uint8_t exponent) { ack_delay_exponent_ = exponent; }

 private:
  friend std::unique_ptr<FrameParser> NewFrameParser(bool supports_datagrams);
  explicit FrameParser(bool supports_datagrams) : supports_datagrams_(supports_datagrams) {}

  [[nodiscard]] base::Result<ParsedFrame> ParseFrame(FrameReader& r, uint64_t type,
                                                     protocol::EncryptionLevel level);

  uint8_t ack_delay_exponent_ = 0;
  bool supports_datagrams_;
  AckFrame ack_frame_;
};

// A parser that accepts DATAGRAM frames only when `supports_datagrams` is set. Its ACK delay
// exponent stays 0 until SetAckDelayExponent.
[[nodiscard]] std::unique_ptr<FrameParser> NewFrameParser(bool supports_datagrams);

}  // namespace quic::wire
