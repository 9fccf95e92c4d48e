/*
 * Keeps one tally of received and consumed bytes for a whole connection and turns it into credit
 * for the peer. Streams report new bytes through IncrementHighestReceived and consumed bytes
 * through AddBytesRead, whose result tells the caller that GetWindowUpdate now has an offset to
 * announce. The receive calls here hold mutex_ for their full length, because they share counters
 * that several threads reach. EnsureMinimumWindowSize lets a growing stream pull the connection's
 * window up with it.
 */
#include "quic/internal/flowcontrol/connection_flow_controller.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "quic/internal/qerr/errors.h"

namespace quic::flowcontrol {

using protocol::ByteCount;

connectionFlowController::connectionFlowController(ByteCount receive_window,
                                                   ByteCount max_receive_window,
                                                   AllowWindowIncrease allow_window_increase,
                                                   const utils::RTTStats& rtt_stats,
                                                   utils::Logger logger)
    : baseFlowController(receive_window, max_receive_window, /*send_window=*/0,
                         std::move(allow_window_increase), rtt_stats, std::move(logger)) {}

base::Result<void> connectionFlowController::IncrementHighestReceived(ByteCount increment,
                                                                      base::Time now) {
  std::lock_guard lock(mutex_);
  // The connection's first data starts the first auto-tuning epoch.
  if (highestReceived_ == 0) startNewAutoTuningEpoch(now);
  // The increment stays counted even when the check below fails, so the message reports a total
  // that includes the excess: 1000 bytes received plus 1 against a window of 1000 reads as 1001.
  highestReceived_ += increment;
  if (checkFlowControlViolation()) {
    return std::unexpected(qerr::ToError(qerr::TransportError{
        .ErrorCode = qerr::TransportErrorCode::kFlowControlError,
        .ErrorMessage = fmt::format("received {} bytes for the connection, allowed {} bytes",
                                    highestReceived_, receiveWindow_),
    }));
  }
  return {};
}

bool connectionFlowController::AddBytesRead(ByteCount n) {
  std::lock_guard lock(mutex_);
  bytesRead_ += n;
  return hasWindowUpdate();
}

ByteCount connectionFlowController::GetWindowUpdate(base::Time now) {
  std::lock_guard lock(mutex_);
  // The size before the call is the sole sign of growth, since the returned offset also rises when
  // bytes were merely read.
  const ByteCount old_size = receiveWindowSize_;
  const ByteCount offset = getWindowUpdate(now);
  if (receiveWindowSize_ > old_size) {
    logger_.Debugf("Increasing receive flow control window for the connection to {} kB",
                   receiveWindowSize_ / 1024);
  }
  return offset;
}

void connectionFlowController::EnsureMinimumWindowSize(ByteCount size, base::Time now) {
  std::lock_guard lock(mutex_);
  if (size <= receiveWindowSize_) return;
  // The maximum caps the request before the callback sees it, so the callback is asked for the
  // real growth: size 9000 with a window of 1000 and a maximum of 4000 asks for 3000.
  const ByteCount new_size = std::min(size, maxReceiveWindowSize_);
  if (new_size > receiveWindowSize_ &&
      (!allowWindowIncrease_ || allowWindowIncrease_(new_size - receiveWindowSize_))) {
    receiveWindowSize_ = new_size;
    logger_.Debugf(
        "Increasing receive flow control window for the connection to {}, in response to stream "
        "flow control window increase",
        new_size);
  }
  // Reached even when the callback refuses; the early return above is the one path that keeps the
  // old epoch.
  startNewAutoTuningEpoch(now);
}

base::Result<void> connectionFlowController::Reset() {
  std::lock_guard lock(mutex_);
  // An epoch can run while both counters are 0, after EnsureMinimumWindowSize, and that also
  // refuses the reset.
  if (bytesRead_ > 0 || highestReceived_ > 0 || epochStartTime_) {
    return std::unexpected(base::Error("flow controller reset after reading data"));
  }
  bytesSent_ = 0;
  sendWindow_ = 0;
  lastBlockedAt_ = 0;
  return {};
}

std::unique_ptr<connectionFlowController> NewConnectionFlowController(
    ByteCount receive_window, ByteCount max_receive_window,
    baseFlowController::AllowWindowIncrease allow_window_increase, const utils::RTTStats& rtt_stats,
    utils::Logger logger) {
  return std::make_unique<connectionFlowController>(receive_window, max_receive_window,
                                                    std::move(allow_window_increase), rtt_stats,
                                                    std::move(logger));
}

}  // namespace quic::flowcontrol
