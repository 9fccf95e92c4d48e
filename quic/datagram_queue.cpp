#include "quic/datagram_queue.h"

#include <utility>

#include "base/select.h"

namespace quic {

datagramQueue::datagramQueue(std::function<void()> has_data, utils::Logger logger,
                             size_t max_receive_bytes)
    : max_rcv_bytes_(max_receive_bytes),
      has_data_(std::move(has_data)),
      logger_(std::move(logger)) {}

base::Result<void> datagramQueue::Add(std::unique_ptr<wire::DatagramFrame> f) {
  for (bool woken = false;; woken = true) {
    {
      std::unique_lock lock(send_mx_);
      // Nothing sends after close: queuing would report success for a frame that never leaves.
      if (closed_.IsFired()) return std::unexpected(CloseErr());
      if (send_queue_.Len() < kMaxSendQueueLen) {
        send_queue_.PushBack(std::move(f));
        // Pops coalesce into one signal: pass the wake-up on while room is left for the next
        // waiting sender.
        if (woken && send_queue_.Len() < kMaxSendQueueLen) sent_.Raise();
        lock.unlock();
        has_data_();
        return {};
      }
      // A signal from a Pop before we saw the queue full must not end the wait at once.
      sent_.TryTake();
    }
    bool closed = false;
    base::Select().OnSignal(sent_, [] {}).OnEvent(closed_, [&] { closed = true; }).Wait();
    if (closed) return std::unexpected(CloseErr());
  }
}

wire::DatagramFrame* datagramQueue::Peek() {
  std::lock_guard lock(send_mx_);
  return send_queue_.Empty() ? nullptr : send_queue_.PeekFront().get();
}

std::unique_ptr<wire::DatagramFrame> datagramQueue::Pop() {
  std::unique_ptr<wire::DatagramFrame> f;
  {
    std::lock_guard lock(send_mx_);
    f = send_queue_.PopFront();
  }
  sent_.Raise();
  return f;
}

void datagramQueue::HandleDatagramFrame(wire::DatagramFrame&& f) {
  base::Bytes payload = std::move(f.Data);
  const size_t len = payload.size();
  bool queued = false;
  {
    std::lock_guard lock(rcv_mx_);
    if (rcv_queue_.size() < kMaxReceiveQueueLen && len <= max_rcv_bytes_ - rcv_bytes_) {
      rcv_bytes_ += len;
      rcv_queue_.push_back(std::move(payload));
      queued = true;
    }
  }
  // Outside the lock: the woken reader takes it first thing.
  if (queued) {
    rcvd_.Raise();
  } else {
    rcv_drops_.fetch_add(1);
    logger_.Debugf("Discarding received DATAGRAM frame ({} bytes payload)", len);
  }
}

base::Result<base::Bytes> datagramQueue::Receive(const base::Context& ctx) {
  while (true) {
    {
      std::unique_lock lock(rcv_mx_);
      if (!rcv_queue_.empty()) {
        base::Bytes payload = std::move(rcv_queue_.front());
        rcv_queue_.pop_front();
        rcv_bytes_ -= payload.size();
        const bool more = !rcv_queue_.empty();
        lock.unlock();
        // Arrivals coalesce into one signal: wake the next receiver for what is left.
        if (more) rcvd_.Raise();
        return payload;
      }
    }
    // Payloads received before the close are still handed out; only then the close error,
    // passed on to the next waiting receiver as the raise that brought it.
    if (closed_.IsFired()) {
      rcvd_.Raise();
      return std::unexpected(CloseErr());
    }
    // The close raises the signal too, so the wait is the signal's own, with nothing allocated.
    if (!rcvd_.Wait(ctx)) return std::unexpected(ctx.Err().value_or(ctx.Cause()));
  }
}

void datagramQueue::CloseWithError(base::Error err) {
  close_err_ = std::move(err);
  closed_.Fire();
  rcvd_.Raise();
}

}  // namespace quic
