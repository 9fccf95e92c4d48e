#pragma once

#include <cstdint>
#include <optional>

#include "base/time.h"
#include "quic/internal/protocol/params.h"

namespace quic::congestion {

// The CUBIC growth law with an emulated TCP window, tuned for latency-sensitive traffic: a loss
// takes only 1 % off the window. The arithmetic widths (single-precision factors, 64-bit
// integer cube in units of 1/1024 s) are part of its behaviour and kept exactly.
class Cubic {
 public:
  Cubic() = default;

  // The window after an acknowledgement of `ackedBytes` at `eventTime`, starting a new epoch on
  // the first acknowledgement after a loss or an application-limited period.
  [[nodiscard]] protocol::ByteCount CongestionWindowAfterAck(protocol::ByteCount ackedBytes,
                                                             protocol::ByteCount currentWindow,
                                                             base::Duration minRTT,
                                                             base::Time eventTime);
  [[nodiscard]] protocol::ByteCount CongestionWindowAfterPacketLoss(
      protocol::ByteCount currentWindow);

  // The sender was not using its window: the curve restarts from the next acknowledgement.
  void OnApplicationLimited() { epoch_.reset(); }

 private:
  [[nodiscard]] float beta() const;
  [[nodiscard]] float betaLastMax() const;
  [[nodiscard]] float alpha() const;

  int numConnections_ = 1;
  std::optional<base::Time> epoch_;
  protocol::ByteCount lastMaxCongestionWindow_ = 0;
  protocol::ByteCount ackedBytesCount_ = 0;
  protocol::ByteCount estimatedTCPcongestionWindow_ = 0;
  protocol::ByteCount originPointCongestionWindow_ = 0;
  uint32_t timeToOriginPoint_ = 0;
};

}  // namespace quic::congestion
