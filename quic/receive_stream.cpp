/*
 * Hands a stream's received bytes to a blocking reader in order, until the data ends or a
 * cancellation, reset or shutdown stops it. Incoming frames pass the flow controller's check and
 * go into the sorter; Read takes one contiguous piece at a time, copies from it and releases it.
 * State changes under mutex_, while calls to sender_ and wake-ups come after it is released. The
 * stream is complete once its final offset is known and the reader has either been given the end
 * or a stream error, or has cancelled.
 */
#include "quic/receive_stream.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "quic/quicvarint/io.h"
#include "quic/stream_errors.h"

namespace quic {

using protocol::ByteCount;

receiveStream::receiveStream(protocol::StreamID id, streamSender& sender,
                             std::shared_ptr<flowcontrol::StreamFlowController> flow_controller,
                             base::Clock& clock)
    : streamID_(id), sender_(sender), flowController_(std::move(flow_controller)), clock_(clock) {}

receiveStream::~receiveStream() { releaseCurrentFrame(); }

bool receiveStream::isNewlyCompleted() {
  // kMaxByteCount means that neither a FIN nor a reset has fixed the final size yet.
  if (completed_ || finalOffset_ == protocol::kMaxByteCount) return false;
  if (!cancelledLocally_ && !errorRead_) return false;
  completed_ = true;
  return true;
}

void receiveStream::reportCompleted() {
  // The connection drops its reference in there; the caller's frame must not be the last one.
  std::shared_ptr<receiveStream> keep = weak_from_this().lock();
  sender_.onStreamCompleted(streamID_);
}

void receiveStream::releaseCurrentFrame() {
  // The view is cleared before the callback gives the buffer back, so currentFrame_ does not point
  // into a returned buffer. Clearing the callback makes a second release do nothing.
  currentFrame_ = {};
  if (currentFrameDone_) {
    currentFrameDone_();
    currentFrameDone_ = nullptr;
  }
}

void receiveStream::dequeueNextFrame() {
  releaseCurrentFrame();
  frameSorter::Popped popped = frameQueue_.Pop();
  currentFrame_ = popped.data;
  currentFrameDone_ = std::move(popped.done);
  // With a final offset of 10, a piece at 4 with 6 bytes is the last. This is decided only here: a
  // FIN that arrives after its data was popped is noticed at the next dequeue.
  currentFrameIsLast_ = popped.offset + static_cast<ByteCount>(popped.data.size()) >= finalOffset_;
  readPosInFrame_ = 0;
}

IOResult receiveStream::Read(std::span<uint8_t> p) {
  // Held for the whole call, waiting included, so concurrent Reads take turns. mutex_ is given up
  // during the wait, which lets frames in.
  std::lock_guard once(readOnce_);
  std::unique_lock lock(mutex_);
  ReadOutcome out = readImpl(lock, p);
  const bool completed = isNewlyCompleted();
  lock.unlock();
  if (completed) reportCompleted();
  if (out.stream_window_update) sender_.onHasStreamControlFrame(streamID_, this);
  if (out.connection_window_update) sender_.onHasConnectionData();
  return std::move(out.result);
}

receiveStream::ReadOutcome receiveStream::readImpl(std::unique_lock<base::Mutex>& lock,
                                                   std::span<uint8_t> p) {
  ReadOutcome out;
  // Moves out away, so each use must be a return.
  auto finish = [&out](size_t n, std::optional<base::Error> err) {
    out.result = {n, std::move(err)};
    return std::move(out);
  };
  // Tested before the cancellation, so a reader that has reached the end keeps getting EOF even
  // after a later CancelRead.
  if (currentFrameIsLast_ && currentFrame_.empty()) {
    errorRead_ = true;
    return finish(0, quicvarint::ErrEOF());
  }
  if (cancelledRemotely_ || cancelledLocally_) {
    errorRead_ = true;
    return finish(0, cancelErr_);
  }
  if (closeForShutdownErr_) return finish(0, closeForShutdownErr_);

  size_t bytes_read = 0;
  while (bytes_read < p.size()) {
    if (currentFrame_.empty() || readPosInFrame_ >= currentFrame_.size()) dequeueNextFrame();
    // Never waits once something has been copied. The wait below is therefore reached only with
    // bytes_read at 0, and no copied bytes are lost when a cancellation returns 0.
    if (currentFrame_.empty() && bytes_read > 0) return finish(bytes_read, closeForShutdownErr_);

    while (true) {
      if (closeForShutdownErr_) return finish(bytes_read, closeForShutdownErr_);
      if (cancelledRemotely_ || cancelledLocally_) {
        errorRead_ = true;
        return finish(0, cancelErr_);
      }
      // Comes before the data test: an expired deadline ends the read even when a piece is ready.
      if (deadline_ && clock_.Now() >= *deadline_) return finish(bytes_read, ErrDeadline());
      if (!currentFrame_.empty() || currentFrameIsLast_) break;

      readerWaiting_ = true;
      // Copied because deadline_ is guarded by mutex_, which is not held during the wait.
      // SetReadDeadline wakes the reader so that the loop picks up the new value.
      const std::optional<base::Time> deadline = deadline_;
      lock.unlock();
      (void)readChan_->WaitUntil(clock_, deadline);
      lock.lock();
      readerWaiting_ = false;
      if (currentFrame_.empty()) dequeueNextFrame();
    }

    // Without this check the unsigned subtraction below would wrap to a huge length.
    if (readPosInFrame_ > currentFrame_.size()) {
      return finish(bytes_read,
                    base::Error(fmt::format("BUG: readPosInFrame ({}) > frame.DataLen ({}) in "
                                            "stream.Read",
                                            readPosInFrame_, currentFrame_.size())));
    }
    // With room for 10 and pieces of 6 and 8 bytes, m is 6 and then 4; the next Read goes on at
    // position 4 of the second piece. An empty last piece gives 0.
    const size_t m = std::min(p.size() - bytes_read, currentFrame_.size() - readPosInFrame_);
    if (m > 0) std::memcpy(p.data() + bytes_read, currentFrame_.data() + readPosInFrame_, m);
    readPosInFrame_ += m;
    bytes_read += m;

    if (!cancelledRemotely_) {
      const flowcontrol::WindowUpdatesDue due =
          flowController_->AddBytesRead(static_cast<ByteCount>(m));
      if (due.stream) {
        queuedMaxStreamData_ = true;
        out.stream_window_update = true;
      }
      if (due.connection) out.connection_window_update = true;
    }

    if (readPosInFrame_ >= currentFrame_.size() && currentFrameIsLast_) {
      releaseCurrentFrame();
      errorRead_ = true;
      return finish(bytes_read, quicvarint::ErrEOF());
    }
  }
  return finish(bytes_read, std::nullopt);
}

void receiveStream::CancelRead(wire::StreamErrorCode code) {
  bool queued = false;
  bool completed = false;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (cancelledLocally_ || closeForShutdownErr_) return;
    cancelledLocally_ = true;
    // Once the reader has seen the end or the peer has reset the stream, there is nothing left to
    // stop, so no STOP_SENDING is queued and an existing cancelErr_ is kept.
    if (!errorRead_ && !cancelledRemotely_) {
      queuedStopSending_ = true;
      queued = true;
      cancelErr_ = ToError(StreamError{.StreamID = streamID_, .ErrorCode = code, .Remote = false});
      wake = takeWaitingReader();
    }
    completed = isNewlyCompleted();
    // Under the lock: the flow controller relies on it to order this with UpdateHighestReceived.
    if (completed) flowController_->Abandon();
  }
  if (wake) readChan_->Raise();
  if (queued) sender_.onHasStreamControlFrame(streamID_, this);
  if (completed) reportCompleted();
}

base::Result<void> receiveStream::handleStreamFrame(std::unique_ptr<wire::StreamFrame> f,
                                                    base::Time now, readerWakes& wakes) {
  base::Result<void> result;
  bool completed = false;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    const ByteCount end = f->Offset + f->DataLen();
    result = flowController_->UpdateHighestReceived(end, f->Fin, now);
    if (result) {
      if (f->Fin) finalOffset_ = end;
      // The final offset is still recorded above, since a cancelled stream needs it to complete.
      // The data itself is dropped.
      if (cancelledLocally_) {
        wire::StreamFrame::PutBack(std::move(f));
      } else {
        // Taken before the frame moves into the callback, as the order in which arguments are
        // evaluated is not fixed. The view stays valid because only the owning pointer moves.
        const base::ByteSpan data(f->Data);
        const ByteCount offset = f->Offset;
        // Counts the memory the frame ties up, not just its data length.
        const size_t held = f->Data.capacity() + sizeof(wire::StreamFrame);
        result = frameQueue_.Push(
            data, offset,
            [frame = std::move(f)]() mutable { wire::StreamFrame::PutBack(std::move(frame)); },
            held);
        if (result) wake = takeWaitingReader();
      }
    }
    completed = isNewlyCompleted();
    if (completed) flowController_->Abandon();
  }
  if (wake) wakes.Add(readChan_);
  // Still set only when the flow controller refused the frame; the other paths have moved it away.
  if (f) wire::StreamFrame::PutBack(std::move(f));
  if (completed) reportCompleted();
  return result;
}

base::Result<void> receiveStream::handleResetStreamFrame(const wire::ResetStreamFrame& f,
                                                         base::Time now) {
  base::Result<void> result;
  bool completed = false;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closeForShutdownErr_) return {};
    result = flowController_->UpdateHighestReceived(f.FinalSize, /*final=*/true, now);
    if (!result) return result;
    finalOffset_ = f.FinalSize;
    if (!cancelledRemotely_) {
      flowController_->Abandon();
      // A reset that answers our own CancelRead records no error.
      if (!cancelledLocally_) {
        cancelledRemotely_ = true;
        cancelErr_ =
            ToError(StreamError{.StreamID = streamID_, .ErrorCode = f.ErrorCode, .Remote = true});
        wake = takeWaitingReader();
      }
    }
    // Without an earlier CancelRead this waits until a Read has returned the reset error. After
    // one, the final size was all that was missing.
    completed = isNewlyCompleted();
  }
  if (wake) readChan_->Raise();
  if (completed) reportCompleted();
  return result;
}

StreamControlFrame receiveStream::getControlFrame(base::Time now) {
  std::lock_guard lock(mutex_);
  if (!queuedStopSending_ && !queuedMaxStreamData_) return {};
  if (queuedStopSending_) {
    queuedStopSending_ = false;
    auto stop = std::make_unique<wire::StopSendingFrame>();
    stop->StreamID = streamID_;
    // cancelErr_ holds a StreamError here: CancelRead sets it together with queuedStopSending_,
    // and a later reset leaves it alone.
    stop->ErrorCode = cancelErr_->As<StreamError>()->ErrorCode;
    return {.frame = {std::move(stop), nullptr}, .ok = true, .has_more = queuedMaxStreamData_};
  }
  queuedMaxStreamData_ = false;
  auto update = std::make_unique<wire::MaxStreamDataFrame>();
  update->StreamID = streamID_;
  // The limit is computed when the frame is built, so several queued updates collapse into one
  // with the current value.
  update->MaximumStreamData = flowController_->GetWindowUpdate(now);
  return {.frame = {std::move(update), nullptr}, .ok = true, .has_more = false};
}

base::Result<void> receiveStream::SetReadDeadline(std::optional<base::Time> t) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    deadline_ = t;
    wake = takeWaitingReader();
  }
  if (wake) readChan_->Raise();
  return {};
}

void receiveStream::closeForShutdown(base::Error err) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // From now on Read returns this error even if data is still queued, unless the end or a
    // cancellation came first.
    closeForShutdownErr_ = std::move(err);
    wake = takeWaitingReader();
  }
  if (wake) readChan_->Raise();
}

}  // namespace quic
