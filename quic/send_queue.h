#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/endpoint.h"
#include "base/error.h"
#include "quic/packet_buffer.h"
#include "quic/send_conn.h"

namespace quic {

// Where the connection's packets go.
class sender {
 public:
  virtual ~sender() = default;
  // Takes over `buf` (one packet, or `gso_size` segments of one batch).
  virtual void Send(packetBuffer buf, uint16_t gso_size, protocol::ECN ecn) = 0;
  // Sends one packet from each of `bufs`, all with the same marking. It may take the buffers;
  // the caller drops whatever is left in them.
  virtual void SendBatch(std::span<packetBuffer> bufs, protocol::ECN ecn) {
    for (packetBuffer& buf : bufs) Send(std::move(buf), 0, ecn);
  }
  // Sends to `addr` instead of the connection's peer (a path probe).
  virtual void SendProbe(packetBuffer buf, const base::Endpoint& addr) = 0;
};

// Writes each packet on the calling task, the connection's run loop, so that a connection needs
// no thread for sending: a full socket buffer holds the run loop in the write until the kernel
// has room, which is the back-pressure a queue in between would only hide. Run loop only.
class sendQueue final : public sender {
 public:
  // `failed` hears of the first write error other than EMSGSIZE (an oversized packet is only
  // skipped); later packets are dropped.
  sendQueue(sendConn& conn, std::function<void(base::Error)> failed)
      : conn_(conn), failed_(std::move(failed)) {}

  void Send(packetBuffer buf, uint16_t gso_size, protocol::ECN ecn) override;
  // As few writes as the socket allows (one sendmmsg for many packets); an oversized packet is
  // skipped as in Send.
  void SendBatch(std::span<packetBuffer> bufs, protocol::ECN ecn) override;
  // The buffer is dropped after the write; its errors are not the connection's.
  void SendProbe(packetBuffer buf, const base::Endpoint& addr) override;

 private:
  sendConn& conn_;
  std::function<void(base::Error)> failed_;
  bool broken_ = false;
  std::vector<base::ByteSpan> batch_;
};

}  // namespace quic
