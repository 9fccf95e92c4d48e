#include "quic/send_queue.h"

#include <cerrno>
#include <utility>

#include "base/select.h"
#include "quic/internal/protocol/panic.h"

namespace quic {

void sendQueue::Send(packetBuffer buf, uint16_t gso_size, protocol::ECN ecn) {
  // Nobody will write it any more; dropping it returns the buffer to its pool.
  if (run_stopped_.IsFired()) return;
  if (queue_.TryPush(queueEntry{std::move(buf), gso_size, ecn})) {
    if (queue_.Size() == kSendQueueCapacity) (void)available_.TryTake();
    return;
  }
  protocol::Panic("sendQueue.Send would have blocked");
}

void sendQueue::SendProbe(packetBuffer buf, const base::Endpoint& addr) {
  (void)conn_.WriteTo(buf.Data(), addr);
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
    select.OnReceive(queue_, [&](queueEntry e) { entry = std::move(e); });
    if (!closing) select.OnEvent(close_called_, [&] { closing = true; });
    select.Wait();
    if (!entry) continue;
    auto written = conn_.Write(entry->buf.Data(), entry->gsoSize, entry->ecn);
    entry.reset();  // back to the pool before the next wait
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
