#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "base/chan.h"
#include "base/endpoint.h"
#include "base/event.h"
#include "base/result.h"
#include "base/signal.h"
#include "quic/packet_buffer.h"
#include "quic/send_conn.h"

namespace quic {

inline constexpr size_t kSendQueueCapacity = 8;

struct queueEntry {
  packetBuffer buf;
  uint16_t gsoSize = 0;
  protocol::ECN ecn = protocol::ECN::kUnsupported;
};

// The send queue as the connection sees it.
class sender {
 public:
  virtual ~sender() = default;
  // Raised when the send task has freed a slot.
  [[nodiscard]] virtual base::Signal& Available() = 0;
  virtual void Close() = 0;
  [[nodiscard]] virtual base::Result<void> Run() = 0;
  // Takes over `buf`. Never blocks: callers check WouldBlock() first.
  virtual void Send(packetBuffer buf, uint16_t gso_size, protocol::ECN ecn) = 0;
  // Writes at once, bypassing the queue; the buffer is dropped after the write.
  virtual void SendProbe(packetBuffer buf, const base::Endpoint& addr) = 0;
  [[nodiscard]] virtual bool WouldBlock() const = 0;
};

// A queue of 8 packets emptied by its own task (Run), so that the connection's run loop never
// waits on the socket. Threading: Send, SendProbe, WouldBlock and Available from the run loop;
// Run on the send task; Close from any task, once Run has been started.
class sendQueue final : public sender {
 public:
  explicit sendQueue(sendConn& conn) : conn_(conn) {}

  [[nodiscard]] base::Signal& Available() override { return available_; }
  // Returns once everything queued is written, or at once when Run has ended with an error.
  void Close() override;
  // Ends with the first write error other than EMSGSIZE, or without error after Close().
  [[nodiscard]] base::Result<void> Run() override;
  void Send(packetBuffer buf, uint16_t gso_size, protocol::ECN ecn) override;
  void SendProbe(packetBuffer buf, const base::Endpoint& addr) override;
  [[nodiscard]] bool WouldBlock() const override { return queue_.Size() == kSendQueueCapacity; }

 private:
  base::Chan<queueEntry> queue_{kSendQueueCapacity};
  base::Event close_called_;
  base::Event run_stopped_;
  base::Signal available_;
  sendConn& conn_;
};

}  // namespace quic
