/*
 * Joins two stream halves by giving each its own sender object whose callbacks lead back here.
 * Completions meet in a pair of flags under one mutex, and control frame notices are passed on in
 * the name of the whole stream.
 */
#include "quic/stream.h"

#include <mutex>
#include <utility>

namespace quic {

stream::stream(const base::Context& ctx, protocol::StreamID id, streamSender& sender,
               std::shared_ptr<flowcontrol::StreamFlowController> flow_controller,
               base::Clock& clock)
    : sender_(sender),
      sendSender_(
          sender, [this] { halfCompleted(sendStreamCompleted_); },
          [this](protocol::StreamID sid, streamControlFrameGetter*) {
            // `this` is the stream, not the half, so whoever got the notice later calls
            // getControlFrame below, which asks both halves.
            sender_.onHasStreamControlFrame(sid, this);
          }),
      receiveSender_(
          sender, [this] { halfCompleted(receiveStreamCompleted_); },
          [this](protocol::StreamID sid, streamControlFrameGetter*) {
            sender_.onHasStreamControlFrame(sid, this);
          }),
      sendStream_(ctx, id, sendSender_, flow_controller, clock),
      receiveStream_(id, receiveSender_, std::move(flow_controller), clock) {}

void stream::halfCompleted(bool& flag) {
  // The connection drops its reference in there; keep the stream (and this lock) alive meanwhile.
  std::shared_ptr<stream> keep = weak_from_this().lock();
  // Declared after `keep`, so it unlocks before the last reference can go and take the mutex with
  // it.
  std::lock_guard lock(completedMutex_);
  flag = true;
  if (sendStreamCompleted_ && receiveStreamCompleted_) sender_.onStreamCompleted(StreamID());
}

base::Result<void> stream::SetDeadline(std::optional<base::Time> t) {
  (void)receiveStream_.SetReadDeadline(t);
  (void)sendStream_.SetWriteDeadline(t);
  return {};
}

void stream::closeForShutdown(base::Error err) {
  sendStream_.closeForShutdown(err);
  receiveStream_.closeForShutdown(std::move(err));
}

StreamControlFrame stream::getControlFrame(base::Time now) {
  StreamControlFrame reset = sendStream_.getControlFrame(now);
  if (reset.ok) {
    // Set without asking the receive half, so the next call may still return `ok` false.
    reset.has_more = true;
    return reset;
  }
  return receiveStream_.getControlFrame(now);
}

}  // namespace quic
