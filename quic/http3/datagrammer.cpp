/*
 * Passes payloads from `enqueue` to a reader in `Receive` through a queue, and gates `Send` on a
 * stored error. `mx_` guards the queue and both errors; the send callback and the raise of
 * `hasData_` run after it is released.
 */
#include "quic/http3/datagrammer.h"

namespace quic::http3 {

base::Result<void> datagrammer::Send(base::ByteSpan payload) {
  {
    std::lock_guard lock(mx_);
    if (sendErr_) return std::unexpected(*sendErr_);
  }
  return sendDatagram_(payload);
}

base::Result<base::Bytes> datagrammer::Receive(const base::Context& ctx) {
  for (;;) {
    {
      std::lock_guard lock(mx_);
      if (!queue_.empty()) {
        base::Bytes payload = std::move(queue_.front());
        queue_.pop_front();
        return payload;
      }
      if (receiveErr_) return std::unexpected(*receiveErr_);
    }
    // A wake carries no payload itself, so the loop looks at the queue and the error again.
    if (auto woken = hasData_.Wait(ctx); !woken) return std::unexpected(woken.error());
  }
}

bool datagrammer::enqueue(base::Bytes payload) {
  {
    std::lock_guard lock(mx_);
    // With 32 queued, the 33rd payload is refused and the older ones stay.
    if (receiveErr_ || queue_.size() >= kMaxQueued) return false;
    queue_.push_back(std::move(payload));
  }
  hasData_.Raise();
  return true;
}

void datagrammer::SetSendError(base::Error err) {
  std::lock_guard lock(mx_);
  sendErr_ = std::move(err);
}

void datagrammer::SetReceiveError(base::Error err) {
  {
    std::lock_guard lock(mx_);
    receiveErr_ = std::move(err);
  }
  hasData_.Raise();
}

}  // namespace quic::http3
