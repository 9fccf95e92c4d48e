#include "quic/send_queue.h"

#include <cerrno>

#include "base/select.h"
#include "quic/internal/protocol/panic.h"

namespace quic {

sendQueue::~sendQueue() {
  // Entries that were never written still hold pool buffers.
  while (std::optional<queueEntry> entry = queue_.TryPop()) entry->buf->Release();
}

void sendQueue::Send(packetBuffer* buf, uint16_t gso_size, protocol::ECN ecn) {
  if (run_stopped_.IsFired()) {
    // Nobody will write it any more; the buffer goes back to its pool.
    buf->Release();
    return;
  }
  if (queue_.TryPush(queueEntry{buf, gso_size, ecn})) {
    if (queue_.Size() == kSendQueueCapacity) (void)available_.TryTake();
    return;
  }
  protocol::Panic("sendQueue.Send would have blocked");
}

void sendQueue::SendProbe(packetBuffer* buf, const sockaddr_storage& addr) {
  (void)conn_.WriteTo(buf->Data(), addr);
}

base::Result<void> sendQueue::Run() {
  bool closing = false;
  for (;;) {
    if (closing && queue_.Size() == 0) {
      run_stopped_.Fire();
      return {};
    }
    std::optional<queueEntry> entry;
    base::Select select;
    select.OnReceive(queue_, [&](queueEntry e) { entry = e; });
    if (!closing) select.OnEvent(close_called_, [&] { closing = true; });
    select.Wait();
    if (!entry) continue;
    auto written = conn_.Write(entry->buf->Data(), entry->gsoSize, entry->ecn);
    entry->buf->Release();
    if (!written && !base::IsErrno(written.error(), EMSGSIZE)) {
      run_stopped_.Fire();
      return written;
    }
    available_.Raise();
  }
}

void sendQueue::Close() {
  close_called_.Fire();
  (void)run_stopped_.Wait(base::Background());
}

}  // namespace quic
