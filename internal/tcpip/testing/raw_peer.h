#pragma once

// A stack instance on a manual clock with the test as its only peer: the test reads what the
// stack sends and writes packets it builds by hand, so that every segment and every timer is
// the test's to decide.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/random.h"
#include "base/task.h"
#include "internal/tcpip/stack.h"
#include "internal/tcpip/wire.h"

namespace zerla::tcpip::testing {

// One segment the stack sent, copied out of its packet.
struct Sent {
  Ipv4 src = 0;
  Ipv4 dst = 0;
  TcpSegment tcp;
  base::Bytes payload;
  std::optional<UdpDatagram> udp;
  base::Bytes udp_payload;
};

class RawPeer {
 public:
  static constexpr const char* kLocal = "10.0.0.1";
  static constexpr const char* kRemote = "10.0.0.2";
  static constexpr uint16_t kRemotePort = 80;
  static constexpr uint32_t kPeerIsn = 1000;

  explicit RawPeer(Options options = {});
  ~RawPeer();

  [[nodiscard]] Stack& stack() { return *stack_; }
  [[nodiscard]] base::ManualClock& clock() { return clock_; }

  // The next packet the stack sends, parsed (nullopt: none within a real-time watchdog).
  [[nodiscard]] std::optional<Sent> Next(base::Duration watchdog = base::seconds(5));
  // A packet queued now or very soon: a short real-time look, for what must not be sent.
  [[nodiscard]] std::optional<Sent> Queued() { return Next(base::milliseconds(50)); }
  // Hands `packet` to the stack and waits until its task has handled it (its timer re-armed).
  void Send(base::ByteSpan packet);
  // A segment from the peer's address and port to the stack's `port`.
  void SendTcp(uint16_t port, uint32_t seq, uint32_t ack, uint8_t flags,
               base::ByteSpan payload = {}, uint16_t window = 65535,
               uint16_t src_port = kRemotePort);
  [[nodiscard]] base::Bytes Segment(uint16_t port, uint32_t seq, uint32_t ack, uint8_t flags,
                                    base::ByteSpan payload = {}, uint16_t window = 65535,
                                    uint16_t src_port = kRemotePort) const;

  // Dials the peer and answers the handshake (MSS 1240, no window scaling): the connection,
  // with `seq` (the peer's next sequence number) and `ack` (the stack's) filled in.
  [[nodiscard]] std::unique_ptr<Conn> Dial();
  // The peer's side of the connection Dial made.
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint16_t local_port = 0;

 private:
  base::ManualClock clock_;
  base::SeededRandom random_{42};
  std::unique_ptr<Stack> stack_;
  uint64_t sent_ = 0;
  uint16_t ip_id_ = 0;
};

}  // namespace zerla::tcpip::testing
