/*
 * Writes packets to the connection within the caller's own call. Send and SendBatch share broken_,
 * so a fatal error in either stops both, while SendProbe neither reads nor sets it.
 */
#include "quic/send_queue.h"

#include <cerrno>
#include <utility>

namespace quic {

void sendQueue::Send(packetBuffer buf, uint16_t gso_size, protocol::ECN ecn) {
  // A broken socket takes nothing more; dropping the packet returns its buffer to the pool.
  if (broken_) return;
  auto written = conn_.Write(buf.Data(), gso_size, ecn);
  if (written || base::IsErrno(written.error(), EMSGSIZE)) return;
  broken_ = true;
  failed_(std::move(written).error());
}

void sendQueue::SendBatch(std::span<packetBuffer> bufs, protocol::ECN ecn) {
  batch_.clear();
  for (packetBuffer& buf : bufs) batch_.push_back(buf.Data());
  size_t done = 0;
  while (!broken_ && done < batch_.size()) {
    auto written = conn_.WriteBatch(std::span(batch_).subspan(done), ecn);
    if (written) {
      done += *written;
    } else if (base::IsErrno(written.error(), EMSGSIZE)) {
      // The error concerns the packet at done: if the second of six is oversized, one call returns
      // 1, the next fails, and done becomes 2.
      ++done;
    } else {
      broken_ = true;
      failed_(std::move(written).error());
    }
  }
  batch_.clear();
}

void sendQueue::SendProbe(packetBuffer buf, const base::Endpoint& addr) {
  (void)conn_.WriteTo(buf.Data(), addr);
}

}  // namespace quic
