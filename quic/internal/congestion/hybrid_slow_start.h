#pragma once

#include <cstdint>

#include "base/time.h"
#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/protocol/params.h"

namespace quic::congestion {

// Delay-based exit from slow start: once per round trip it takes the smallest of the round's
// first RTT samples and leaves slow start when even that exceeds the connection's minimum RTT
// by a clear margin, since a queue is building. Once found, the exit stays found: it is only
// held back while the window is still small.
class HybridSlowStart {
 public:
  void OnPacketSent(protocol::PacketNumber packetNumber) { lastSentPacketNumber_ = packetNumber; }
  // Ends the round once a packet sent after its start is acknowledged.
  void OnPacketAcked(protocol::PacketNumber ackedPacketNumber);
  [[nodiscard]] bool ShouldExitSlowStart(base::Duration latestRTT, base::Duration minRTT,
                                         protocol::ByteCount congestionWindowDatagrams);

 private:
  protocol::PacketNumber endPacketNumber_ = 0;
  protocol::PacketNumber lastSentPacketNumber_ = 0;
  bool started_ = false;
  base::Duration currentMinRTT_{0};
  uint32_t rttSampleCount_ = 0;
  bool hystartFound_ = false;
};

}  // namespace quic::congestion
