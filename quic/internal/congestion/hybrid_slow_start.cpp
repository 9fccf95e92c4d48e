/*
 * Decides when rising delay should end slow start. The last packet sent marks where a round ends,
 * an acknowledgement beyond that mark closes it, and the next RTT sample opens another with a
 * fresh minimum and count. A positive finding outlives the rounds.
 */
#include "quic/internal/congestion/hybrid_slow_start.h"

#include <algorithm>
#include <chrono>

namespace quic::congestion {
namespace {

constexpr uint32_t kHybridStartMinSamples = 50;
constexpr int64_t kHybridStartDelayMinThresholdUs = 20'000;
constexpr int64_t kHybridStartDelayMaxThresholdUs = 80'000;
// Large initial windows mean that leaving slow start early costs more than a short queue.
constexpr protocol::ByteCount kHybridStartLowWindow = 200;

}  // namespace

void HybridSlowStart::OnPacketAcked(protocol::PacketNumber ackedPacketNumber) {
  if (endPacketNumber_ < ackedPacketNumber) started_ = false;
}

bool HybridSlowStart::ShouldExitSlowStart(base::Duration latestRTT, base::Duration minRTT,
                                          protocol::ByteCount congestionWindowDatagrams) {
  // The round opens lazily on its first sample, so its end mark is the last packet sent by then.
  if (!started_) {
    endPacketNumber_ = lastSentPacketNumber_;
    currentMinRTT_ = base::Duration{0};
    rttSampleCount_ = 0;
    started_ = true;
  }
  if (hystartFound_) return true;

  ++rttSampleCount_;
  if (rttSampleCount_ <= kHybridStartMinSamples &&
      (currentMinRTT_ == base::Duration{0} || latestRTT < currentMinRTT_)) {
    currentMinRTT_ = latestRTT;
  }
  // Equality gives one decision per round. With a minimum RTT of 100 ms the threshold is 25 ms, so
  // the round's minimum must exceed 125 ms.
  if (rttSampleCount_ == kHybridStartMinSamples) {
    const int64_t min_rtt_us = std::chrono::duration_cast<base::microseconds>(minRTT).count();
    const int64_t threshold_us = std::clamp(min_rtt_us / 4, kHybridStartDelayMinThresholdUs,
                                            kHybridStartDelayMaxThresholdUs);
    hystartFound_ = currentMinRTT_ > minRTT + base::microseconds(threshold_us);
  }
  return congestionWindowDatagrams >= kHybridStartLowWindow && hystartFound_;
}

}  // namespace quic::congestion
