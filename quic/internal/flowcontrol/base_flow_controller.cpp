/*
 * Keeps flow-control credit for both directions as absolute byte offsets. Sending measures bytes
 * sent against the peer's limit; receiving measures bytes read against the announced limit.
 * getWindowUpdate moves that limit forward as data is read, and first lets auto-tuning enlarge the
 * window if reading was fast for the RTT.
 */
#include "quic/internal/flowcontrol/base_flow_controller.h"

#include <algorithm>
#include <utility>

namespace quic::flowcontrol {

using protocol::ByteCount;

baseFlowController::baseFlowController(ByteCount receive_window, ByteCount max_receive_window,
                                       ByteCount send_window,
                                       AllowWindowIncrease allow_window_increase,
                                       const utils::RTTStats& rtt_stats, utils::Logger logger)
    : sendWindow_(send_window),
      receiveWindow_(receive_window),
      receiveWindowSize_(receive_window),
      maxReceiveWindowSize_(max_receive_window),
      allowWindowIncrease_(std::move(allow_window_increase)),
      rttStats_(rtt_stats),
      logger_(std::move(logger)) {}

bool baseFlowController::updateSendWindow(ByteCount offset) {
  if (offset <= sendWindow_) return false;
  sendWindow_ = offset;
  return true;
}

ByteCount baseFlowController::sendWindowSize() const {
  // Comparing first keeps the result from going negative when more was sent than the limit covers.
  return bytesSent_ > sendWindow_ ? 0 : sendWindow_ - bytesSent_;
}

std::optional<ByteCount> baseFlowController::isNewlyBlocked() {
  if (sendWindowSize() != 0 || sendWindow_ == lastBlockedAt_) return std::nullopt;
  lastBlockedAt_ = sendWindow_;
  return sendWindow_;
}

bool baseFlowController::hasWindowUpdate() const {
  // With a window of 1000 bytes the threshold is 750, so an update falls due once 250 bytes of it
  // are read.
  const auto threshold =
      static_cast<ByteCount>(static_cast<double>(receiveWindowSize_) * kWindowUpdateThreshold);
  return receiveWindow_ - bytesRead_ <= threshold;
}

ByteCount baseFlowController::getWindowUpdate(base::Time now) {
  if (!hasWindowUpdate()) return 0;
  // Must come before the new limit is computed, so that an enlarged window is announced at once.
  maybeAdjustWindowSize(now);
  receiveWindow_ = bytesRead_ + receiveWindowSize_;
  return receiveWindow_;
}

void baseFlowController::maybeAdjustWindowSize(base::Time now) {
  const ByteCount bytes_read_in_epoch = bytesRead_ - epochStartOffset_;
  // Too little was read in this epoch to judge the speed: let it go on.
  if (bytes_read_in_epoch <= receiveWindowSize_ / 2) return;
  // Without an RTT there is nothing to measure the speed against, so the epoch stays open.
  const base::Duration rtt = rttStats_.SmoothedRTT();
  if (rtt == base::Duration(0)) return;
  const double fraction =
      static_cast<double>(bytes_read_in_epoch) / static_cast<double>(receiveWindowSize_);
  // Reading 600 of 1000 bytes at an RTT of 50 ms gives 4 × 0.6 × 50 = 120 ms; the window may grow
  // only if the epoch took less.
  const double limit_ns = kAutoTuningSpeedFactor * fraction * static_cast<double>(rtt.count());
  // No epoch yet means no data arrived, so there is no reading speed to judge.
  if (epochStartTime_ && static_cast<double>((now - *epochStartTime_).count()) < limit_ns) {
    const ByteCount new_size = std::min(2 * receiveWindowSize_, maxReceiveWindowSize_);
    // The callback is asked only about a real increase, and having none counts as consent. At the
    // maximum, or when refused, the size stays as it is.
    if (new_size > receiveWindowSize_ &&
        (!allowWindowIncrease_ || allowWindowIncrease_(new_size - receiveWindowSize_))) {
      receiveWindowSize_ = new_size;
    }
  }
  startNewAutoTuningEpoch(now);
}

void baseFlowController::startNewAutoTuningEpoch(base::Time now) {
  epochStartTime_ = now;
  epochStartOffset_ = bytesRead_;
}

}  // namespace quic::flowcontrol
