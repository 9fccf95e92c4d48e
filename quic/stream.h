#pragma once

#include <functional>
#include <memory>

#include "base/sync.h"
#include "quic/receive_stream.h"
#include "quic/send_stream.h"
#include "quic/stream_interfaces.h"

namespace quic {

// A bidirectional stream: a receive half and a send half with their own state and locks, joined so
// that the connection sees one stream. It completes once both halves have, reported by whichever
// finishes last.
//
// Threading: as the halves. Lock order: a half's lock is released before `completedMutex_`, which
// is held while the connection's onStreamCompleted runs (and takes the streams map's locks).
class stream final : public streamI,
                     public streamControlFrameGetter,
                     public std::enable_shared_from_this<stream> {
 public:
  // `sender` and `clock` outlive the stream; both halves share `flow_controller`.
  stream(const base::Context& ctx, protocol::StreamID id, streamSender& sender,
         std::shared_ptr<flowcontrol::StreamFlowController> flow_controller,
         base::Clock& clock = base::RealClock());
  stream(const stream&) = delete;
  stream& operator=(const stream&) = delete;

  void CancelRead(wire::StreamErrorCode code) override { receiveStream_.CancelRead(code); }
  void CancelWrite(wire::StreamErrorCode code) override { sendStream_.CancelWrite(code); }
  // Ends the write direction only; reading goes on.
  [[nodiscard]] base::Result<void> Close() override { return sendStream_.Close(); }
  // The send half's: reading does not end it.
  [[nodiscard]] base::Context Context() const override { return sendStream_.Context(); }
  [[nodiscard]] IOResult Read(std::span<uint8_t> p) override { return receiveStream_.Read(p); }
  base::Result<void> SetDeadline(std::optional<base::Time> t) override;
  base::Result<void> SetReadDeadline(std::optional<base::Time> t) override {
    return receiveStream_.SetReadDeadline(t);
  }
  base::Result<void> SetWriteDeadline(std::optional<base::Time> t) override {
    return sendStream_.SetWriteDeadline(t);
  }
  [[nodiscard]] protocol::StreamID StreamID() const override { return sendStream_.StreamID(); }
  [[nodiscard]] IOResult Write(base::ByteSpan p) override { return sendStream_.Write(p); }

  void closeForShutdown(base::Error err) override;
  [[nodiscard]] base::Result<void> handleResetStreamFrame(const wire::ResetStreamFrame& f,
                                                          base::Time now) override {
    return receiveStream_.handleResetStreamFrame(f, now);
  }
  void handleStopSendingFrame(const wire::StopSendingFrame& f) override {
    sendStream_.handleStopSendingFrame(f);
  }
  [[nodiscard]] base::Result<void> handleStreamFrame(std::unique_ptr<wire::StreamFrame> f,
                                                     base::Time now, readerWakes& wakes) override {
    return receiveStream_.handleStreamFrame(std::move(f), now, wakes);
  }
  [[nodiscard]] PoppedStreamFrame popStreamFrame(protocol::ByteCount max_bytes,
                                                 protocol::Version v) override {
    return sendStream_.popStreamFrame(max_bytes, v);
  }
  void updateSendWindow(protocol::ByteCount limit) override { sendStream_.updateSendWindow(limit); }
  // A RESET_STREAM of the send half first (with more to come), then the receive half's frames.
  [[nodiscard]] StreamControlFrame getControlFrame(base::Time now) override;

 private:
  // What each half sees as the connection: data notices pass through, completion and control
  // frame notices go to the stream.
  class uniStreamSender final : public streamSender {
   public:
    uniStreamSender(streamSender& connection, std::function<void()> on_completed,
                    std::function<void(protocol::StreamID, streamControlFrameGetter*)> on_control)
        : connection_(connection),
          onStreamCompletedImpl_(std::move(on_completed)),
          onHasStreamControlFrameImpl_(std::move(on_control)) {}

    void onHasConnectionData() override { connection_.onHasConnectionData(); }
    void onHasStreamControlFrame(protocol::StreamID id, streamControlFrameGetter* getter) override {
      onHasStreamControlFrameImpl_(id, getter);
    }
    void onHasStreamData(protocol::StreamID id, sendStreamI* s) override {
      connection_.onHasStreamData(id, s);
    }
    void onStreamCompleted(protocol::StreamID) override { onStreamCompletedImpl_(); }

   private:
    streamSender& connection_;
    std::function<void()> onStreamCompletedImpl_;
    std::function<void(protocol::StreamID, streamControlFrameGetter*)> onHasStreamControlFrameImpl_;
  };

  // Records one half's completion and tells the connection once both are done.
  void halfCompleted(bool& flag);

  streamSender& sender_;
  base::Mutex completedMutex_;
  bool receiveStreamCompleted_ = false;
  bool sendStreamCompleted_ = false;
  uniStreamSender sendSender_;
  uniStreamSender receiveSender_;
  sendStream sendStream_;
  receiveStream receiveStream_;
};

}  // namespace quic
