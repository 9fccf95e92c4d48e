/*
 * Keeps the RTT estimate up to date and derives the probe timeout from it. The first sample sets
 * the smoothed RTT and deviation directly; later ones are blended in as weighted averages in whole
 * microseconds.
 */
#include "quic/internal/utils/rtt_stats.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "quic/internal/protocol/params.h"

namespace quic::utils {
namespace {

int64_t WholeMicros(base::Duration d) { return d / base::microseconds(1); }

base::Duration FromFloatMicros(float us) {
  return base::microseconds(static_cast<int64_t>(static_cast<double>(us)));
}

// Negating the minimum duration would overflow, so it maps to the maximum.
base::Duration AbsSaturating(base::Duration d) {
  if (d >= base::Duration::zero()) return d;
  if (d == base::Duration::min()) return base::Duration::max();
  return -d;
}

}  // namespace

void RTTStats::SetInitialRTT(base::Duration t) {
  if (has_measurement_) return;
  smoothed_rtt_ = t;
  latest_rtt_ = t;
}

void RTTStats::UpdateRTT(base::Duration send_delta, base::Duration ack_delay) {
  if (send_delta <= base::Duration::zero()) return;
  // The minimum is the raw sample: an ACK delay the peer reports cannot be trusted to lower it.
  if (min_rtt_ == base::Duration::zero() || min_rtt_ > send_delta) min_rtt_ = send_delta;

  base::Duration sample = send_delta;
  // With a minimum of 100 ms and a send_delta of 120 ms, a delay of 10 ms gives 110, but one of 30
  // ms is ignored and the sample stays 120.
  if (send_delta - min_rtt_ >= ack_delay) sample = send_delta - ack_delay;
  latest_rtt_ = sample;

  if (!has_measurement_) {
    has_measurement_ = true;
    smoothed_rtt_ = sample;
    mean_deviation_ = sample / 2;
    return;
  }
  const auto s = static_cast<float>(WholeMicros(smoothed_rtt_));
  const auto d = static_cast<float>(WholeMicros(mean_deviation_));
  const auto r = static_cast<float>(WholeMicros(sample));
  const auto a = static_cast<float>(WholeMicros(AbsSaturating(smoothed_rtt_ - sample)));
  // The deviation uses the smoothed RTT from before this sample: smoothed 100 ms, deviation 50 and
  // sample 140 give 37.5 + 10 = 47.5, then 87.5 + 17.5 = 105.
  mean_deviation_ = FromFloatMicros(0.75f * d + 0.25f * a);
  smoothed_rtt_ = FromFloatMicros(0.875f * s + 0.125f * r);
}

base::Duration RTTStats::PTO(bool include_max_ack_delay) const {
  if (smoothed_rtt_ == base::Duration::zero()) return 2 * protocol::kDefaultInitialRTT;
  base::Duration pto = smoothed_rtt_ + std::max(4 * mean_deviation_, protocol::kTimerGranularity);
  if (include_max_ack_delay) pto += max_ack_delay_;
  return pto;
}

void RTTStats::ResetForPathMigration() {
  // Clearing this lets SetInitialRTT seed again and makes the next sample count as the first.
  has_measurement_ = false;
  min_rtt_ = base::Duration::zero();
  latest_rtt_ = base::Duration::zero();
  smoothed_rtt_ = base::Duration::zero();
  mean_deviation_ = base::Duration::zero();
}

}  // namespace quic::utils
