/*
 * Wraps a request stream and records the first error that ends each direction. Read and CancelRead
 * feed the receive side; Write, Close, CancelWrite and a callback on the send context feed the
 * send side. Both sides meet under one mutex, so whichever ends second also has the clearer drop
 * the stream.
 */
#include "quic/http3/state_tracking_stream.h"

#include "quic/stream_errors.h"

namespace quic::http3 {
namespace {

// Allocated once and never freed, so the reference stays valid even during static destruction.
const base::Error& errWriteOnClosedStream() {
  static const base::Error& err = *new base::Error("write on closed stream");
  return err;
}

bool isDeadline(const base::Error& err) { return err.Is(ErrDeadline()); }

}  // namespace

std::shared_ptr<stateTrackingStream> stateTrackingStream::New(std::shared_ptr<Stream> stream,
                                                              std::weak_ptr<streamClearer> clearer,
                                                              std::shared_ptr<errorSetter> setter) {
  std::shared_ptr<stateTrackingStream> s(
      new stateTrackingStream(std::move(stream), std::move(clearer), std::move(setter)));
  // The send direction can also end from outside (the peer's STOP_SENDING, the connection's end).
  std::weak_ptr<stateTrackingStream> weak = s;
  base::Context send_ctx = s->forwarded().Context();
  // The callback holds only a weak pointer, so a waiting registration doesn't keep the stream
  // alive; once the stream is gone it does nothing.
  s->sendEnded_ = base::AfterFunc(send_ctx, [weak, send_ctx] {
    if (auto self = weak.lock()) self->closeSend(send_ctx.Cause());
  });
  return s;
}

stateTrackingStream::~stateTrackingStream() {
  if (sendEnded_) sendEnded_->Stop();
}

void stateTrackingStream::clear() {
  if (auto clearer = clearer_.lock()) clearer->clearStream(forwarded().StreamID());
}

// The first reason wins. If Read has already set recvErr_, a later Close finds it here and calls
// clear(); a second closeSend returns early, so clear() runs once.
void stateTrackingStream::closeSend(const base::Error& reason) {
  std::lock_guard lock(mx_);
  if (sendErr_) return;
  if (recvErr_) clear();
  setter_->SetSendError(reason);
  sendErr_ = reason;
}

void stateTrackingStream::closeReceive(const base::Error& reason) {
  std::lock_guard lock(mx_);
  if (recvErr_) return;
  if (sendErr_) clear();
  setter_->SetReceiveError(reason);
  recvErr_ = reason;
}

IOResult stateTrackingStream::Read(std::span<uint8_t> p) {
  IOResult got = forwarded().Read(p);
  // A passed deadline leaves the direction open, as a later read may still succeed.
  if (got.err && !isDeadline(*got.err)) closeReceive(*got.err);
  return got;
}

IOResult stateTrackingStream::Write(base::ByteSpan p) {
  IOResult put = forwarded().Write(p);
  if (put.err && !isDeadline(*put.err)) closeSend(*put.err);
  return put;
}

base::Result<void> stateTrackingStream::Close() {
  // Recorded before forwarding, so that the send context's callback finds sendErr_ set and can't
  // put its own cause there first.
  closeSend(errWriteOnClosedStream());
  return forwarded().Close();
}

void stateTrackingStream::CancelWrite(wire::StreamErrorCode code) {
  closeSend(ToError(StreamError{.StreamID = forwarded().StreamID(), .ErrorCode = code}));
  forwarded().CancelWrite(code);
}

void stateTrackingStream::CancelRead(wire::StreamErrorCode code) {
  closeReceive(ToError(StreamError{.StreamID = forwarded().StreamID(), .ErrorCode = code}));
  forwarded().CancelRead(code);
}

}  // namespace quic::http3
