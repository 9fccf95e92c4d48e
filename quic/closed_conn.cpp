#include "quic/closed_conn.h"

namespace quic {

void closedLocalConn::handlePacket(receivedPacket p) {
  const uint32_t n = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  // n is 0 only once the counter wrapped; that is not a power of two.
  if (n == 0 || (n & (n - 1)) != 0) return;
  logger_.Debugf("Received {} packets after sending CONNECTION_CLOSE. Retransmitting.", n);
  sendPacket_(p.remote_addr, p.info);
}

}  // namespace quic
