#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/sync.h"
#include "base/time.h"
#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/flowcontrol/connection_flow_controller.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/stream.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/utils/ringbuffer/ringbuffer.h"
#include "quic/internal/wire/frame.h"
#include "quic/internal/wire/path_frames.h"
#include "quic/stream_frame_source.h"

namespace quic {

// What the packer takes control frames and stream data from, once ACK, DATAGRAM and
// retransmissions are in the packet.
class frameSource {
 public:
  virtual ~frameSource() = default;
  // Adds frames of at most `max_len` bytes to the two lists; returns the bytes added.
  [[nodiscard]] virtual protocol::ByteCount Append(std::vector<ackhandler::Frame>& frames,
                                                   std::vector<ackhandler::StreamFrame>& streams,
                                                   protocol::ByteCount max_len, base::Time now,
                                                   protocol::Version v) = 0;
  [[nodiscard]] virtual bool HasData() = 0;
};

// A connection's queue of control frames and its round robin over the streams with data to
// send. The Add/Remove calls and QueueControlFrame come from any task; HasData, Append and
// Handle0RTTRejection from the run loop. Streams are called with the framer's locks held.
class framer final : public frameSource {
 public:
  static constexpr size_t kMaxControlFrames = 16384;
  static constexpr size_t kMaxPathResponses = 256;
  // A stream-related control frame is at most this long (RESET_STREAM).
  static constexpr protocol::ByteCount kMaxStreamControlFrameLen = 25;
  // Below this, a STREAM frame would carry too little data to be worth its header.
  static constexpr protocol::ByteCount kMinStreamFrameRoom = 128;

  // `flow_controller` outlives the framer.
  explicit framer(flowcontrol::ConnectionFlowController& flow_controller);

  [[nodiscard]] bool HasData() override;
  [[nodiscard]] protocol::ByteCount Append(std::vector<ackhandler::Frame>& frames,
                                           std::vector<ackhandler::StreamFrame>& streams,
                                           protocol::ByteCount max_len, base::Time now,
                                           protocol::Version v) override;

  // Beyond the limits a PATH_RESPONSE is dropped silently; any other frame is dropped and
  // QueuedTooManyControlFrames turns true for good.
  void QueueControlFrame(std::unique_ptr<wire::Frame> f);
  [[nodiscard]] bool QueuedTooManyControlFrames() const;

  // The streams outlive their registration: until RemoveActiveStream, resp. until they report
  // no more control frames.
  void AddActiveStream(protocol::StreamID id, sendStreamFrameSource* stream);
  void AddStreamWithControlFrames(protocol::StreamID id, streamControlFrameGetter* stream);
  void RemoveActiveStream(protocol::StreamID id);
  // A completing stream does not outlive its completion: the control frames it still has to
  // send (a STOP_SENDING queued as it finished) are taken into the framer's own queue now.
  void RemoveStreamWithControlFrames(protocol::StreamID id, base::Time now);

  // 0-RTT was rejected: no stream data and no flow-control frame of that attempt is sent.
  void Handle0RTTRejection();

 private:
  // Both run with both locks held.
  [[nodiscard]] protocol::ByteCount AppendControlFrames(std::vector<ackhandler::Frame>& frames,
                                                        protocol::ByteCount max_len, base::Time now,
                                                        protocol::Version v);
  [[nodiscard]] protocol::ByteCount AppendStreamFrames(
      std::vector<ackhandler::Frame>& frames, std::vector<ackhandler::StreamFrame>& streams,
      protocol::ByteCount& control_len, protocol::ByteCount max_len, protocol::Version v);

  base::Mutex mutex_;  // guards active_streams_ and stream_queue_
  std::unordered_map<protocol::StreamID, sendStreamFrameSource*> active_streams_;
  ringbuffer::RingBuffer<protocol::StreamID> stream_queue_;

  base::Mutex control_frame_mutex_;  // guards the control-frame fields below; taken first
  std::unordered_map<protocol::StreamID, streamControlFrameGetter*> streams_with_control_frames_;
  std::vector<std::unique_ptr<wire::Frame>> control_frames_;
  std::deque<std::unique_ptr<wire::PathResponseFrame>> path_responses_;
  flowcontrol::ConnectionFlowController& conn_flow_controller_;
  // Set under control_frame_mutex_, read by the run loop without it; only goes false to true.
  std::atomic<bool> queued_too_many_control_frames_{false};
};

}  // namespace quic
