#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/signal.h"
#include "base/sync.h"
#include "quic/completion_gated_sender.h"
#include "quic/frame_sorter.h"
#include "quic/internal/flowcontrol/stream_flow_controller.h"
#include "quic/stream_interfaces.h"

namespace quic {

// The receiving half of a stream. Large STREAM data is not copied on the way in: the sorter keeps
// each such frame's pooled buffer until the reader has moved past it, and copies small pieces. Read
// returns as soon as it has copied what is contiguously there, together with the end of the stream
// when it reaches it.
//
// Threading: applications call the upper-case operations, the run loop the rest; one mutex guards
// all state including the sorter and is never held while calling `sender_`. Completion is
// reported exactly once.
class receiveStream final : public receiveStreamI,
                            public streamControlFrameGetter,
                            public std::enable_shared_from_this<receiveStream> {
 public:
  // `sender` and `clock` outlive the stream; the flow controller may be shared with the other
  // half of a bidirectional stream.
  receiveStream(protocol::StreamID id, streamSender& sender,
                std::shared_ptr<flowcontrol::StreamFlowController> flow_controller,
                base::Clock& clock = base::RealClock());
  receiveStream(const receiveStream&) = delete;
  receiveStream& operator=(const receiveStream&) = delete;
  ~receiveStream() override;

  void CancelRead(wire::StreamErrorCode code) override;
  [[nodiscard]] IOResult Read(std::span<uint8_t> p) override;
  base::Result<void> SetReadDeadline(std::optional<base::Time> t) override;
  [[nodiscard]] protocol::StreamID StreamID() const override { return streamID_; }

  void closeForShutdown(base::Error err) override;
  [[nodiscard]] base::Result<void> handleResetStreamFrame(const wire::ResetStreamFrame& f,
                                                          base::Time now) override;
  [[nodiscard]] base::Result<void> handleStreamFrame(std::unique_ptr<wire::StreamFrame> f,
                                                     base::Time now, readerWakes& wakes) override;
  [[nodiscard]] StreamControlFrame getControlFrame(base::Time now) override;

 private:
  struct ReadOutcome {
    bool stream_window_update = false;
    bool connection_window_update = false;
    IOResult result;
  };
  ReadOutcome readImpl(std::unique_lock<base::Mutex>& lock, std::span<uint8_t> p);
  void dequeueNextFrame();
  // Under the lock.
  bool isNewlyCompleted();
  // Under the lock: true when the reader waits; it is then woken once, after the lock is
  // released (new data: once the run loop's batch is handled), so that it never wakes only to
  // block on the lock, and a stream nobody waits on costs no wake-up per frame.
  bool takeWaitingReader() { return std::exchange(readerWaiting_, false); }
  void releaseCurrentFrame();
  // Tells the connection, keeping this stream alive for the call when it is shared-owned.
  void reportCompleted();

  mutable base::Mutex mutex_;
  const protocol::StreamID streamID_;
  // Every notice goes through the gate, so none reaches the connection after the completion.
  completionGatedSender sender_;
  frameSorter frameQueue_;
  protocol::ByteCount finalOffset_ = protocol::kMaxByteCount;
  // Empty: none (stored pieces are never empty).
  base::ByteSpan currentFrame_;
  frameSorterDoneCb currentFrameDone_;
  size_t readPosInFrame_ = 0;
  bool currentFrameIsLast_ = false;
  bool queuedStopSending_ = false;
  bool queuedMaxStreamData_ = false;
  bool errorRead_ = false;
  bool completed_ = false;
  bool cancelledRemotely_ = false;
  bool cancelledLocally_ = false;
  std::optional<base::Error> cancelErr_;
  std::optional<base::Error> closeForShutdownErr_;
  // Shared with the run loop's batch of reader wakes, which may outlive the stream.
  std::shared_ptr<base::Signal> readChan_ = std::make_shared<base::Signal>();
  bool readerWaiting_ = false;
  base::Mutex readOnce_;
  std::optional<base::Time> deadline_;
  std::shared_ptr<flowcontrol::StreamFlowController> flowController_;
  base::Clock& clock_;
};

}  // namespace quic
