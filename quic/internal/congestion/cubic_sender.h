#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/time.h"
#include "quic/internal/congestion/bandwidth.h"
#include "quic/internal/congestion/cubic.h"
#include "quic/internal/congestion/hybrid_slow_start.h"
#include "quic/internal/congestion/pacer.h"
#include "quic/internal/congestion/send_algorithm.h"
#include "quic/internal/utils/rtt_stats.h"
#include "quic/logging/connection_tracer.h"

namespace quic::congestion {

// The congestion controller of one connection, built for links that lose packets for reasons
// other than congestion and for latency-sensitive datagram traffic. Windows are large (400
// datagrams to start, never below 150 after a cut, at most 10000); a running estimate of network
// stability, fed by the timing of congestion events, decides how fast the window grows and how
// hard it is cut; congestion events that lose only a small share of the bytes in flight do not
// cut at all. Growth follows Reno (the default) or CUBIC (gaming mode). It owns the pacer.
//
// `clock`, `rttStats` and `tracer` (may be null) outlive the controller. Run loop only.
class cubicSender final : public SendAlgorithmWithDebugInfos {
 public:
  cubicSender(base::Clock& clock, const utils::RTTStats& rttStats, bool reno,
              protocol::ByteCount initialMaxDatagramSize,
              protocol::ByteCount initialCongestionWindow, const logging::ConnectionTracer* tracer);
  cubicSender(const cubicSender&) = delete;
  cubicSender& operator=(const cubicSender&) = delete;

  // For connections in gaming mode, right after construction: CUBIC growth and gaming pacing.
  void SetGamingMode();

  [[nodiscard]] bool CanSend(protocol::ByteCount bytesInFlight) const override;
  [[nodiscard]] protocol::ByteCount GetCongestionWindow() const override {
    return congestionWindow_;
  }
  [[nodiscard]] bool HasPacingBudget(base::Time now) const override;
  [[nodiscard]] bool InRecovery() const override;
  [[nodiscard]] bool InSlowStart() const override;
  void MaybeExitSlowStart() override;
  void OnCongestionEvent(protocol::PacketNumber packetNumber, protocol::ByteCount lostBytes,
                         protocol::ByteCount priorInFlight) override;
  void OnPacketAcked(protocol::PacketNumber packetNumber, protocol::ByteCount ackedBytes,
                     protocol::ByteCount priorInFlight, base::Time eventTime) override;
  void OnPacketSent(base::Time sentTime, protocol::ByteCount bytesInFlight,
                    protocol::PacketNumber packetNumber, protocol::ByteCount bytes,
                    bool isRetransmittable) override;
  void SetMaxDatagramSize(protocol::ByteCount size) override;
  [[nodiscard]] std::optional<base::Time> TimeUntilSend(
      protocol::ByteCount bytesInFlight) const override;

  // Window per smoothed RTT in bits per second; kUnknownBandwidth before the first RTT sample.
  [[nodiscard]] Bandwidth BandwidthEstimate() const;

 private:
  void maybeIncreaseCwnd(protocol::ByteCount ackedBytes, protocol::ByteCount priorInFlight,
                         base::Time eventTime);
  [[nodiscard]] bool isCwndLimited(protocol::ByteCount priorInFlight) const;
  [[nodiscard]] protocol::ByteCount maxCongestionWindow() const;
  [[nodiscard]] protocol::ByteCount minCongestionWindow() const;
  void maybeTraceStateChange(logging::CongestionState state);

  HybridSlowStart hybridSlowStart_;
  const utils::RTTStats& rttStats_;
  Cubic cubic_;
  base::Clock& clock_;
  bool reno_;
  protocol::PacketNumber largestSentPacketNumber_ = protocol::kInvalidPacketNumber;
  protocol::PacketNumber largestAckedPacketNumber_ = protocol::kInvalidPacketNumber;
  protocol::PacketNumber largestSentAtLastCutback_ = protocol::kInvalidPacketNumber;
  std::deque<base::Time> recentLossEvents_;
  double networkStability_ = 0.9;
  int qualityStablePeriods_ = 0;
  std::optional<base::Time> lastQualityReduction_;
  protocol::ByteCount congestionWindow_;
  protocol::ByteCount slowStartThreshold_ = protocol::kMaxByteCount;
  uint64_t numAckedPackets_ = 0;
  protocol::ByteCount maxDatagramSize_;
  logging::CongestionState lastState_ = logging::CongestionState::kSlowStart;
  const logging::ConnectionTracer* tracer_;
  // Last: its construction already asks for the bandwidth estimate, which reads the fields above.
  pacer pacer_;
};

// The growth cap takes no argument: it is 10000 datagrams of the current size.
[[nodiscard]] std::unique_ptr<cubicSender> newCubicSender(
    base::Clock& clock, const utils::RTTStats& rttStats, bool reno,
    protocol::ByteCount initialMaxDatagramSize, protocol::ByteCount initialCongestionWindow,
    const logging::ConnectionTracer* tracer);

}  // namespace quic::congestion
