#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/signal.h"
#include "base/sync.h"
#include "quic/completion_gated_sender.h"
#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/flowcontrol/stream_flow_controller.h"
#include "quic/stream_interfaces.h"

namespace quic {

// The sending half of a stream. Write lends the caller's buffer to the stream instead of copying
// it: packets take their payload straight out of it, and only the last piece that fits one packet
// buffer is copied (into `nextFrame_`) before Write returns, so that a Close right after can put
// the FIN on that last data frame.
//
// It is also the acknowledgement handler of what it sends: StreamFrameHandler for its STREAM
// frames, FrameHandler for its RESET_STREAM. Loss recovery holds it by raw pointer, so a stream
// reports completion only once none of its frames is in flight, also after a cancellation.
//
// Threading: applications call the upper-case operations, the run loop the rest; one mutex guards
// the state and is never held while calling `sender_`. Completion is reported exactly once.
class sendStream final : public sendStreamI,
                         public streamControlFrameGetter,
                         public ackhandler::StreamFrameHandler,
                         public ackhandler::FrameHandler,
                         public std::enable_shared_from_this<sendStream> {
 public:
  // `sender` and `clock` outlive the stream; the flow controller may be shared with the other
  // half of a bidirectional stream. The stream's context is a child
  // of `ctx` (the connection's).
  sendStream(const base::Context& ctx, protocol::StreamID id, streamSender& sender,
             std::shared_ptr<flowcontrol::StreamFlowController> flow_controller,
             base::Clock& clock = base::RealClock());
  sendStream(const sendStream&) = delete;
  sendStream& operator=(const sendStream&) = delete;

  void CancelWrite(wire::StreamErrorCode code) override;
  [[nodiscard]] base::Result<void> Close() override;
  [[nodiscard]] base::Context Context() const override { return ctx_; }
  base::Result<void> SetWriteDeadline(std::optional<base::Time> t) override;
  [[nodiscard]] protocol::StreamID StreamID() const override { return streamID_; }
  [[nodiscard]] IOResult Write(base::ByteSpan p) override;

  void closeForShutdown(base::Error err) override;
  void handleStopSendingFrame(const wire::StopSendingFrame& f) override;
  void updateSendWindow(protocol::ByteCount limit) override;
  [[nodiscard]] PoppedStreamFrame popStreamFrame(protocol::ByteCount max_bytes,
                                                 protocol::Version v) override;
  [[nodiscard]] StreamControlFrame getControlFrame(base::Time now) override;

  // Loss recovery's reports on STREAM frames (sendStreamAckHandler).
  void OnAcked(std::unique_ptr<wire::StreamFrame> f) override;
  void OnLost(std::unique_ptr<wire::StreamFrame> f) override;
  // Loss recovery's reports on the RESET_STREAM frame (sendStreamResetStreamHandler).
  void OnAcked(std::unique_ptr<wire::Frame> f) override;
  void OnLost(std::unique_ptr<wire::Frame> f) override;

 private:
  sendStream(std::pair<base::Context, base::CancelFunc> ctx, protocol::StreamID id,
             streamSender& sender,
             std::shared_ptr<flowcontrol::StreamFlowController> flow_controller,
             base::Clock& clock);

  struct WriteOutcome {
    IOResult result;
    bool completed = false;
  };
  WriteOutcome write(base::ByteSpan p);
  void cancelWrite(wire::StreamErrorCode code, bool remote);
  // Under the lock.
  bool isNewlyCompleted();
  bool canBufferStreamFrame() const;
  // Under the lock: a waiting writer is to be woken. The lock's holder wakes it once the lock is
  // released (takeWriterWake), so that it never wakes only to block on the lock, and a writer
  // that does not wait costs no wake-up per frame.
  void signalWrite() { wakeWriter_ = wakeWriter_ || std::exchange(writerWaiting_, false); }
  bool takeWriterWake() { return std::exchange(wakeWriter_, false); }
  void addOutstandingFrames(int64_t delta);
  // The retransmission step of popStreamFrame: (frame or null, more retransmissions).
  std::pair<std::unique_ptr<wire::StreamFrame>, bool> maybeGetRetransmission(
      protocol::ByteCount max_bytes, protocol::Version v);
  std::pair<std::unique_ptr<wire::StreamFrame>, bool> popNewStreamFrame(
      protocol::ByteCount max_bytes, protocol::ByteCount send_window, protocol::Version v);
  // Fills `f` from the lent buffer; whether more data (or the FIN) remains.
  bool popNewStreamFrameWithoutBuffer(wire::StreamFrame& f, protocol::ByteCount max_bytes,
                                      protocol::ByteCount send_window, protocol::Version v);
  void getDataForWriting(wire::StreamFrame& f, protocol::ByteCount limit);
  PoppedStreamFrame popStreamFrameLocked(protocol::ByteCount max_bytes, protocol::Version v);
  // Tells the connection, keeping this stream alive for the call when it is shared-owned.
  void reportCompleted();

  mutable base::Mutex mutex_;
  int64_t numOutstandingFrames_ = 0;
  std::deque<std::unique_ptr<wire::StreamFrame>> retransmissionQueue_;
  base::Context ctx_;
  base::CancelFunc ctxCancel_;
  const protocol::StreamID streamID_;
  // Every notice goes through the gate, so none reaches the connection after the completion.
  completionGatedSender sender_;
  protocol::ByteCount writeOffset_ = 0;
  std::optional<base::Error> finalError_;
  std::unique_ptr<wire::ResetStreamFrame> queuedResetStreamFrame_;
  bool finishedWriting_ = false;
  bool finSent_ = false;
  bool cancellationFlagged_ = false;
  bool cancelled_ = false;
  bool closedForShutdown_ = false;
  bool completed_ = false;
  // Borrowed from the running Write (empty: none), never copied as a whole; cleared before that
  // Write returns.
  base::ByteSpan dataForWriting_;
  std::unique_ptr<wire::StreamFrame> nextFrame_;
  base::Signal writeChan_;
  bool writerWaiting_ = false;
  bool wakeWriter_ = false;
  base::Mutex writeOnce_;
  std::optional<base::Time> deadline_;
  std::shared_ptr<flowcontrol::StreamFlowController> flowController_;
  base::Clock& clock_;
};

}  // namespace quic
