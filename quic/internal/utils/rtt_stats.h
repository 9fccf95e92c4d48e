#pragma once

#include "base/time.h"

namespace quic::utils {

// Round-trip-time estimate of one connection (RFC 9002, section 5): minimum, latest and smoothed
// RTT, mean deviation, the peer's maximum ACK delay, and the probe timeout derived from them.
// Owned by its connection and used only on its run loop; no lock.
class RTTStats {
 public:
  [[nodiscard]] base::Duration MinRTT() const { return min_rtt_; }
  [[nodiscard]] base::Duration LatestRTT() const { return latest_rtt_; }
  [[nodiscard]] base::Duration SmoothedRTT() const { return smoothed_rtt_; }
  [[nodiscard]] base::Duration MeanDeviation() const { return mean_deviation_; }
  [[nodiscard]] base::Duration MaxAckDelay() const { return max_ack_delay_; }

  // The peer's max_ack_delay transport parameter.
  void SetMaxAckDelay(base::Duration d) { max_ack_delay_ = d; }

  // Seeds the estimate (with the RTT remembered from an earlier connection) while no sample
  // exists; ignored once one does.
  void SetInitialRTT(base::Duration t);

  // Adds one sample. The caller passes `ack_delay` already limited: 0 for Initial and Handshake
  // acknowledgements, else the frame's delay capped at MaxAckDelay(). A delay that would take
  // the sample below the minimum RTT is not subtracted.
  void UpdateRTT(base::Duration send_delta, base::Duration ack_delay);

  // The probe timeout: 200 ms before any estimate, else smoothed RTT + max(4 × deviation, 1 ms),
  // plus the peer's maximum ACK delay when asked.
  [[nodiscard]] base::Duration PTO(bool include_max_ack_delay) const;

  // A new path has a new RTT; only the peer's maximum ACK delay stays.
  void ResetForPathMigration();

 private:
  bool has_measurement_ = false;
  base::Duration min_rtt_{0};
  base::Duration latest_rtt_{0};
  base::Duration smoothed_rtt_{0};
  base::Duration mean_deviation_{0};
  base::Duration max_ack_delay_{0};
};

}  // namespace quic::utils
