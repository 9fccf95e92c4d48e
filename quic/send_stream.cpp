/*
 * Moves application data from a blocking Write into STREAM frames that the run loop pops, and
 * follows those frames until they are acknowledged or lost. Write lends its buffer through
 * dataForWriting_ and waits while popStreamFrame drains it, after any retransmissions and within
 * the flow control window. Close lets a FIN follow the data, while cancelWrite queues a
 * RESET_STREAM and fails the writer. State changes happen under mutex_; signals and calls to
 * sender_ come after it is released. Whichever step gets true from isNewlyCompleted must call
 * reportCompleted.
 */
#include "quic/send_stream.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "quic/internal/protocol/panic.h"
#include "quic/stream_errors.h"

namespace quic {

using protocol::ByteCount;

// WithCancel yields the context and its cancel function together, so the private constructor takes
// the pair and splits it into two members.
sendStream::sendStream(const base::Context& ctx, protocol::StreamID id, streamSender& sender,
                       std::shared_ptr<flowcontrol::StreamFlowController> flow_controller,
                       base::Clock& clock)
    : sendStream(base::WithCancel(ctx), id, sender, std::move(flow_controller), clock) {}

sendStream::sendStream(std::pair<base::Context, base::CancelFunc> ctx, protocol::StreamID id,
                       streamSender& sender,
                       std::shared_ptr<flowcontrol::StreamFlowController> flow_controller,
                       base::Clock& clock)
    : ctx_(std::move(ctx.first)),
      ctxCancel_(std::move(ctx.second)),
      streamID_(id),
      sender_(sender),
      flowController_(std::move(flow_controller)),
      clock_(clock) {}

// Returns true at most once, because completed_ latches; a caller that drops the result loses the
// completion for good. Frames in flight, queued retransmissions and an unsent RESET_STREAM each
// hold it back.
bool sendStream::isNewlyCompleted() {
  if (completed_) return false;
  if (numOutstandingFrames_ > 0 || !retransmissionQueue_.empty() || queuedResetStreamFrame_) {
    return false;
  }
  // A cancelled stream also waits until the application has had its say: CancelWrite, Close, or a
  // Write that returned the error. After a STOP_SENDING alone, the stream stays open until one of
  // these happens.
  if (finSent_ || (cancelled_ && (cancellationFlagged_ || finishedWriting_))) {
    completed_ = true;
    return true;
  }
  return false;
}

bool sendStream::canBufferStreamFrame() const {
  const ByteCount buffered = nextFrame_ ? nextFrame_->DataLen() : 0;
  return buffered + static_cast<ByteCount>(dataForWriting_.size()) <=
         protocol::kMaxPacketBufferSize;
}

// A frame is added when popped and removed when acknowledged or lost, so a negative count means
// one was reported twice.
void sendStream::addOutstandingFrames(int64_t delta) {
  numOutstandingFrames_ += delta;
  if (numOutstandingFrames_ < 0) protocol::Panic("numOutStandingFrames negative");
}

void sendStream::reportCompleted() {
  // The connection drops its reference in there; the caller's frame must not be the last one.
  std::shared_ptr<sendStream> keep = weak_from_this().lock();
  sender_.onStreamCompleted(streamID_);
}

IOResult sendStream::Write(base::ByteSpan p) {
  // There is one dataForWriting_ and one waiting flag, so a second Write blocks here until the
  // first has returned.
  std::lock_guard once(writeOnce_);
  WriteOutcome out = write(p);
  if (out.completed) reportCompleted();
  return std::move(out.result);
}

sendStream::WriteOutcome sendStream::write(base::ByteSpan p) {
  std::unique_lock lock(mutex_);
  if (finalError_) {
    // The application learns of the cancellation here, which may be the last thing the stream was
    // waiting for, hence the completion check.
    if (cancelled_) cancellationFlagged_ = true;
    return {{0, finalError_}, isNewlyCompleted()};
  }
  if (finishedWriting_) {
    return {{0, base::Error(fmt::format("write on closed stream {}", streamID_.value))}, false};
  }
  if (deadline_ && clock_.Now() >= *deadline_) return {{0, ErrDeadline()}, false};
  // Comes after the checks above, so an empty write still reports a closed, cancelled or expired
  // stream.
  if (p.empty()) return {};

  // The caller's buffer is only lent: whatever way this returns, the stream lets go of it.
  base::ScopeExit release_buffer([this] { dataForWriting_ = {}; });
  // release_buffer is declared after lock and so is destroyed before it, which clears the span
  // while mutex_ is still held.
  dataForWriting_ = p;
  size_t written = 0;
  bool notified = false;
  bool copied = false;
  // Each pass either copies the rest into nextFrame_ and leaves, or waits for packets to take
  // more. If the limit were 1500 bytes and nothing was buffered, a 4000-byte write would wait
  // until at least 2500 bytes had been popped.
  while (true) {
    if (canBufferStreamFrame() && !dataForWriting_.empty()) {
      if (!nextFrame_) {
        nextFrame_ = wire::GetStreamFrame();
        nextFrame_->StreamID = streamID_;
        // writeOffset_ counts popped bytes only, so with nothing buffered it is the offset of the
        // first lent byte. If nextFrame_ already exists, the new bytes continue it and its offset
        // stays.
        nextFrame_->Offset = writeOffset_;
        nextFrame_->DataLenPresent = true;
      }
      nextFrame_->Data.insert(nextFrame_->Data.end(), dataForWriting_.begin(),
                              dataForWriting_.end());
      dataForWriting_ = {};
      written = p.size();
      copied = true;
    } else {
      // Bytes already taken by packets count as written: if 3000 of 5000 were popped before the
      // deadline, the result is 3000 with the deadline error.
      written = p.size() - dataForWriting_.size();
      if (deadline_ && clock_.Now() >= *deadline_) return {{written, ErrDeadline()}, false};
      if (dataForWriting_.empty() || finalError_) break;
    }

    // Set before the lock is released, so that a pop running ahead of WaitUntil already sees a
    // writer to wake.
    if (!copied) writerWaiting_ = true;
    const std::optional<base::Time> deadline = deadline_;
    lock.unlock();
    // The notice comes once per Write and only after the data is in place, so a pop that follows
    // it finds something to send.
    if (!notified) {
      sender_.onHasStreamData(streamID_, this);
      notified = true;
    }
    if (copied) {
      lock.lock();
      break;
    }
    (void)writeChan_.WaitUntil(clock_, deadline);
    lock.lock();
    writerWaiting_ = false;
  }

  // A write whose bytes were all taken succeeds even if an error arrived meanwhile; finalError_
  // stays set for the next Write.
  if (written == p.size()) return {{written, std::nullopt}, false};
  if (finalError_) {
    if (cancelled_) cancellationFlagged_ = true;
    return {{written, finalError_}, isNewlyCompleted()};
  }
  return {{written, std::nullopt}, false};
}

PoppedStreamFrame sendStream::popStreamFrame(ByteCount max_bytes, protocol::Version v) {
  PoppedStreamFrame out;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    out = popStreamFrameLocked(max_bytes, v);
    // Counted in the same locked section as the pop, so no completion check can run while the
    // frame is neither queued nor in flight.
    if (out.frame.frame) addOutstandingFrames(1);
    wake = takeWriterWake();
  }
  if (wake) writeChan_.Raise();
  if (out.frame.frame) out.frame.handler = this;
  return out;
}

PoppedStreamFrame sendStream::popStreamFrameLocked(ByteCount max_bytes, protocol::Version v) {
  PoppedStreamFrame out;
  if (finalError_) return out;

  // Lost bytes were charged to flow control when first sent, so they go out before the window is
  // looked at.
  if (!retransmissionQueue_.empty()) {
    auto [frame, more] = maybeGetRetransmission(max_bytes, v);
    if (frame || more) {
      out.frame.frame = std::move(frame);
      // Set even after the last retransmission, since new data or a FIN may be waiting; the next
      // pop finds out.
      out.has_more = true;
      return out;
    }
  }

  if (dataForWriting_.empty() && !nextFrame_) {
    // A FIN on its own carries no bytes, so it is sent even when the send window is 0.
    if (finishedWriting_ && !finSent_) {
      finSent_ = true;
      auto fin = std::make_unique<wire::StreamFrame>();
      fin->StreamID = streamID_;
      fin->Offset = writeOffset_;
      fin->DataLenPresent = true;
      fin->Fin = true;
      out.frame.frame = std::move(fin);
    }
    return out;
  }

  const ByteCount send_window = flowController_->SendWindowSize();
  if (send_window == 0) {
    out.has_more = true;
    return out;
  }

  auto [frame, more] = popNewStreamFrame(max_bytes, send_window, v);
  out.has_more = more;
  if (!frame) return out;
  if (frame->DataLen() > 0) {
    writeOffset_ += frame->DataLen();
    flowController_->AddBytesSent(frame->DataLen());
  }
  // The frame used up the window, so the peer is told where the stream stopped: with writeOffset_
  // at 900 and a window of 100, a 100-byte frame gives MaximumStreamData 1000.
  if (frame->DataLen() == send_window && flowController_->IsNewlyBlocked()) {
    out.blocked = std::make_unique<wire::StreamDataBlockedFrame>();
    out.blocked->StreamID = streamID_;
    out.blocked->MaximumStreamData = writeOffset_;
  }
  // If Close came before the last bytes were popped, the FIN rides on this frame and needs none of
  // its own.
  if (finishedWriting_ && dataForWriting_.empty() && !nextFrame_ && !finSent_) {
    frame->Fin = true;
    finSent_ = true;
  }
  out.frame.frame = std::move(frame);
  return out;
}

std::pair<std::unique_ptr<wire::StreamFrame>, bool> sendStream::maybeGetRetransmission(
    ByteCount max_bytes, protocol::Version v) {
  std::unique_ptr<wire::StreamFrame>& head = retransmissionQueue_.front();
  auto [front, needs_split] = head->MaybeSplitOffFrame(max_bytes, v);
  // The head stays at the front of the queue with the remainder, so the rest of it is next in
  // line.
  if (needs_split) return {std::move(front), true};
  std::unique_ptr<wire::StreamFrame> frame = std::move(head);
  retransmissionQueue_.pop_front();
  return {std::move(frame), !retransmissionQueue_.empty()};
}

std::pair<std::unique_ptr<wire::StreamFrame>, bool> sendStream::popNewStreamFrame(
    ByteCount max_bytes, ByteCount send_window, protocol::Version v) {
  // Buffered bytes precede the lent ones in the stream, so they must leave first.
  if (nextFrame_) {
    const ByteCount limit = std::min(send_window, nextFrame_->MaxDataLen(max_bytes, v));
    if (limit == 0) return {nullptr, true};
    std::unique_ptr<wire::StreamFrame> frame = std::move(nextFrame_);
    if (frame->DataLen() > limit) {
      nextFrame_ = wire::GetStreamFrame();
      nextFrame_->StreamID = streamID_;
      // writeOffset_ has not moved yet; the caller advances it. A 1200-byte frame at 5000 with a
      // limit of 1000 leaves 200 bytes at offset 6000.
      nextFrame_->Offset = writeOffset_ + limit;
      nextFrame_->DataLenPresent = true;
      nextFrame_->Data.assign(frame->Data.begin() + limit, frame->Data.end());
      frame->Data.resize(static_cast<size_t>(limit));
    } else {
      // With the frame buffer free, the lent bytes may now fit, so a waiting writer gets to look
      // again.
      signalWrite();
    }
    return {std::move(frame), nextFrame_ != nullptr || !dataForWriting_.empty()};
  }

  std::unique_ptr<wire::StreamFrame> frame = wire::GetStreamFrame();
  frame->StreamID = streamID_;
  frame->Offset = writeOffset_;
  frame->DataLenPresent = true;
  const bool more = popNewStreamFrameWithoutBuffer(*frame, max_bytes, send_window, v);
  // Not even one byte fitted into max_bytes, so the frame is handed back rather than sent empty.
  if (frame->DataLen() == 0 && !frame->Fin) {
    wire::StreamFrame::PutBack(std::move(frame));
    return {nullptr, more};
  }
  return {std::move(frame), more};
}

bool sendStream::popNewStreamFrameWithoutBuffer(wire::StreamFrame& f, ByteCount max_bytes,
                                                ByteCount send_window, protocol::Version v) {
  const ByteCount max_data_len = f.MaxDataLen(max_bytes, v);
  if (max_data_len > 0) getDataForWriting(f, std::min(max_data_len, send_window));
  // finishedWriting_ counts as more because a FIN may remain. When the caller puts that FIN on
  // this very frame, the next pop comes back empty.
  return !dataForWriting_.empty() || nextFrame_ != nullptr || finishedWriting_;
}

void sendStream::getDataForWriting(wire::StreamFrame& f, ByteCount limit) {
  if (static_cast<ByteCount>(dataForWriting_.size()) <= limit) {
    f.Data.insert(f.Data.end(), dataForWriting_.begin(), dataForWriting_.end());
    dataForWriting_ = {};
    signalWrite();
    return;
  }
  const auto n = static_cast<size_t>(limit);
  f.Data.insert(f.Data.end(), dataForWriting_.begin(), dataForWriting_.begin() + n);
  dataForWriting_ = dataForWriting_.subspan(n);
  // Wake the writer only once its tail fits the frame buffer and it can copy it and return.
  if (canBufferStreamFrame()) signalWrite();
}

// A repeated Close, or one after shutdown, succeeds and does nothing. The first Close after a
// cancellation returns an error, yet still marks the cancellation as seen and so can complete the
// stream.
base::Result<void> sendStream::Close() {
  bool cancelled = false;
  bool completed = false;
  {
    std::lock_guard lock(mutex_);
    if (closedForShutdown_ || finishedWriting_) return {};
    finishedWriting_ = true;
    cancelled = cancelled_;
    if (cancelled) cancellationFlagged_ = true;
    completed = isNewlyCompleted();
  }
  if (completed) reportCompleted();
  if (cancelled) {
    return std::unexpected(
        base::Error(fmt::format("close called for canceled stream {}", streamID_.value)));
  }
  // Needed even with no data left, because the FIN itself still has to be popped.
  sender_.onHasStreamData(streamID_, this);
  ctxCancel_();
  return {};
}

void sendStream::CancelWrite(wire::StreamErrorCode code) { cancelWrite(code, /*remote=*/false); }

void sendStream::handleStopSendingFrame(const wire::StopSendingFrame& f) {
  cancelWrite(f.ErrorCode, /*remote=*/true);
}

void sendStream::cancelWrite(wire::StreamErrorCode code, bool remote) {
  base::Error err =
      ToError(StreamError{.StreamID = streamID_, .ErrorCode = code, .Remote = remote});
  bool wake = false;
  {
    std::unique_lock lock(mutex_);
    if (closedForShutdown_) return;
    // The first cancellation fixes the error and the reset code. A later local one only marks it
    // as seen by the application, which may complete the stream; a later remote one changes
    // nothing.
    if (!remote) {
      cancellationFlagged_ = true;
      if (cancelled_) {
        const bool completed = isNewlyCompleted();
        lock.unlock();
        if (completed) reportCompleted();
        return;
      }
    } else if (cancelled_) {
      return;
    }
    cancelled_ = true;
    finalError_ = err;
    // Lost frames are not sent again. Frames in flight stay counted: loss recovery still holds
    // this stream as their handler, so it must not complete (and be freed) before they resolve.
    for (auto& frame : retransmissionQueue_) wire::StreamFrame::PutBack(std::move(frame));
    retransmissionQueue_.clear();
    queuedResetStreamFrame_ = std::make_unique<wire::ResetStreamFrame>();
    queuedResetStreamFrame_->StreamID = streamID_;
    queuedResetStreamFrame_->ErrorCode = code;
    // Only popped bytes count: with writeOffset_ at 3000 and 500 bytes in nextFrame_, the final
    // size is 3000. Those 500 are never sent, since popStreamFrameLocked stops at finalError_.
    queuedResetStreamFrame_->FinalSize = writeOffset_;
    signalWrite();
    wake = takeWriterWake();
  }
  ctxCancel_(err);
  if (wake) writeChan_.Raise();
  sender_.onHasStreamControlFrame(streamID_, this);
}

StreamControlFrame sendStream::getControlFrame(base::Time) {
  std::lock_guard lock(mutex_);
  if (!queuedResetStreamFrame_) return {};
  // The reset counts as in flight like a STREAM frame, so the stream cannot complete before it is
  // acknowledged.
  addOutstandingFrames(1);
  return {
      .frame = {std::move(queuedResetStreamFrame_), static_cast<ackhandler::FrameHandler*>(this)},
      .ok = true,
      .has_more = false};
}

void sendStream::updateSendWindow(ByteCount limit) {
  if (!flowController_->UpdateSendWindow(limit)) return;
  bool has_data = false;
  {
    std::lock_guard lock(mutex_);
    // A lone FIN is left out, because it does not wait for the window.
    has_data = !dataForWriting_.empty() || nextFrame_ != nullptr;
  }
  if (has_data) sender_.onHasStreamData(streamID_, this);
}

base::Result<void> sendStream::SetWriteDeadline(std::optional<base::Time> t) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    deadline_ = t;
    // A waiting writer sleeps on its own copy of the old deadline and must wake to read the new
    // one.
    signalWrite();
    wake = takeWriterWake();
  }
  if (wake) writeChan_.Raise();
  return {};
}

void sendStream::closeForShutdown(base::Error err) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    closedForShutdown_ = true;
    // An earlier error is kept. After Close no error is set, so remaining data and the FIN can
    // still be popped.
    if (!finalError_ && !finishedWriting_) finalError_ = std::move(err);
    signalWrite();
    wake = takeWriterWake();
  }
  if (wake) writeChan_.Raise();
}

void sendStream::OnAcked(std::unique_ptr<wire::StreamFrame> f) {
  wire::StreamFrame::PutBack(std::move(f));
  bool completed = false;
  {
    std::lock_guard lock(mutex_);
    addOutstandingFrames(-1);
    completed = isNewlyCompleted();
  }
  if (completed) reportCompleted();
}

void sendStream::OnLost(std::unique_ptr<wire::StreamFrame> f) {
  bool completed = false;
  {
    std::lock_guard lock(mutex_);
    addOutstandingFrames(-1);
    if (!cancelled_) {
      // A STREAM frame without a length runs to the end of its packet, which may not hold for the
      // packet it goes into next.
      f->DataLenPresent = true;
      retransmissionQueue_.push_back(std::move(f));
    } else {
      completed = isNewlyCompleted();
    }
  }
  // f is empty if it was moved into the queue. A queued retransmission rules out completion, so
  // only the cancelled path checks for it.
  if (f) {
    wire::StreamFrame::PutBack(std::move(f));
    if (completed) reportCompleted();
    return;
  }
  sender_.onHasStreamData(streamID_, this);
}

void sendStream::OnAcked(std::unique_ptr<wire::Frame>) {
  bool completed = false;
  {
    std::lock_guard lock(mutex_);
    addOutstandingFrames(-1);
    completed = isNewlyCompleted();
  }
  if (completed) reportCompleted();
}

void sendStream::OnLost(std::unique_ptr<wire::Frame> f) {
  {
    std::lock_guard lock(mutex_);
    addOutstandingFrames(-1);
    // The cast holds because getControlFrame hands out nothing but RESET_STREAM frames under this
    // handler. Putting the frame back queues it again and keeps the stream incomplete, so no
    // completion check is needed.
    queuedResetStreamFrame_.reset(static_cast<wire::ResetStreamFrame*>(f.release()));
  }
  sender_.onHasStreamControlFrame(streamID_, this);
}

}  // namespace quic
