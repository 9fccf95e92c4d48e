/*
 * Tracks one stream's offsets and passes their effect on to the connection's controller, so that
 * both limits hold for the same bytes. Incoming frames go through UpdateHighestReceived, which
 * checks the final size, then the stream's window, then the connection's. Reads and Abandon hand
 * consumed bytes to the connection, and GetWindowUpdate may enlarge the connection's window along
 * with the stream's. The highest offset doubles as the final size once receivedFinalOffset_ is
 * set.
 */
#include "quic/internal/flowcontrol/stream_flow_controller.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "quic/internal/qerr/errors.h"

namespace quic::flowcontrol {
namespace {

using protocol::ByteCount;
using qerr::TransportErrorCode;

// The connection window follows a grown stream window at this multiple.
constexpr double kConnectionWindowFactor = 1.5;

base::Error TransportFailure(TransportErrorCode code, std::string message) {
  return qerr::ToError(qerr::TransportError{.ErrorCode = code, .ErrorMessage = std::move(message)});
}

class streamFlowController final : public StreamFlowController, private baseFlowController {
 public:
  // No permission callback is passed, so a stream's growth is bounded by its own maximum; the
  // connection's callback is asked when its window follows.
  streamFlowController(protocol::StreamID stream_id, connectionFlowController& connection,
                       ByteCount receive_window, ByteCount max_receive_window,
                       ByteCount initial_send_window, const utils::RTTStats& rtt_stats,
                       utils::Logger logger)
      : baseFlowController(receive_window, max_receive_window, initial_send_window,
                           /*allow_window_increase=*/nullptr, rtt_stats, std::move(logger)),
        streamID_(stream_id),
        connection_(connection) {}

  void Abandon() override {
    ByteCount unread = 0;
    {
      std::lock_guard lock(mutex_);
      unread = highestReceived_ - bytesRead_;
      // Marking the rest as read makes a second Abandon find nothing, so the same bytes are never
      // credited to the connection twice.
      bytesRead_ = highestReceived_;
    }
    // Called after the stream's lock is released. The result is dropped: a MAX_DATA that becomes
    // due here is found by the connection's next GetWindowUpdate.
    if (unread > 0) connection_.AddBytesRead(unread);
  }

  WindowUpdatesDue AddBytesRead(ByteCount n) override {
    WindowUpdatesDue due;
    {
      std::lock_guard lock(mutex_);
      bytesRead_ += n;
      // The peer sends nothing beyond the final size, so it needs no more credit.
      due.stream = !receivedFinalOffset_ && hasWindowUpdate();
    }
    // The connection is credited even when the final size is known, because its window is shared
    // with other streams that still need credit.
    due.connection = connection_.AddBytesRead(n);
    return due;
  }

  void AddBytesSent(ByteCount n) override {
    addBytesSent(n);
    connection_.AddBytesSent(n);
  }

  ByteCount GetWindowUpdate(base::Time now) override {
    if (receivedFinalOffset_) return 0;
    std::lock_guard lock(mutex_);
    const ByteCount old_size = receiveWindowSize_;
    const ByteCount offset = getWindowUpdate(now);
    if (receiveWindowSize_ > old_size) {
      logger_.Debugf("Increasing receive flow control window for stream {} to {}", streamID_.value,
                     receiveWindowSize_);
      // Runs with this stream's lock held and takes the connection's inside it, which fixes the
      // lock order. A stream window grown to 128 KiB asks the connection for at least 192 KiB.
      connection_.EnsureMinimumWindowSize(
          static_cast<ByteCount>(static_cast<double>(receiveWindowSize_) * kConnectionWindowFactor),
          now);
    }
    return offset;
  }

  // Looks at the stream's own limit alone; a stream held back by the connection's window gives
  // false here.
  bool IsNewlyBlocked() override { return isNewlyBlocked().has_value(); }

  ByteCount SendWindowSize() const override {
    return std::min(sendWindowSize(), connection_.SendWindowSize());
  }

  base::Result<void> UpdateHighestReceived(ByteCount offset, bool final, base::Time now) override {
    // From here on highestReceived_ is the final size. Repeating it is accepted, and so is data
    // that ends below it, which falls through to the reordering case.
    if (receivedFinalOffset_) {
      if (final && offset != highestReceived_) {
        return std::unexpected(TransportFailure(
            TransportErrorCode::kFinalSizeError,
            fmt::format("received inconsistent final offset for stream {} (old: {}, new: {} bytes)",
                        streamID_.value, highestReceived_, offset)));
      }
      if (offset > highestReceived_) {
        return std::unexpected(TransportFailure(
            TransportErrorCode::kFinalSizeError,
            fmt::format("received offset {} for stream {}, but final offset was already received "
                        "at {}",
                        offset, streamID_.value, highestReceived_)));
      }
    }
    // Set before the equality check, since a FIN may add no bytes: after data up to 100, a final
    // offset of 100 must still be recorded.
    if (final) receivedFinalOffset_ = true;
    if (offset == highestReceived_) return {};
    if (offset < highestReceived_) {
      if (!final) return {};  // reordered data
      return std::unexpected(TransportFailure(
          TransportErrorCode::kFinalSizeError,
          fmt::format("received final offset {} for stream {}, but already received offset {} "
                      "before",
                      offset, streamID_.value, highestReceived_)));
    }
    // The stream's first data starts its first auto-tuning epoch.
    if (highestReceived_ == 0) startNewAutoTuningEpoch(now);
    // The connection counts bytes and not offsets, so it gets the difference: moving from 500 to
    // 501 adds 1 to its total. Duplicates and reordered data returned earlier and add nothing.
    const ByteCount increment = offset - highestReceived_;
    highestReceived_ = offset;
    if (checkFlowControlViolation()) {
      return std::unexpected(
          TransportFailure(TransportErrorCode::kFlowControlError,
                           fmt::format("received {} bytes on stream {}, allowed {} bytes", offset,
                                       streamID_.value, receiveWindow_)));
    }
    // Comes after the stream's check, so a frame that breaks both limits is reported as the
    // stream's error and is not added to the connection's total.
    return connection_.IncrementHighestReceived(increment, now);
  }

  bool UpdateSendWindow(ByteCount offset) override { return updateSendWindow(offset); }

 private:
  protocol::StreamID streamID_;
  connectionFlowController& connection_;
  bool receivedFinalOffset_ = false;
};

}  // namespace

std::unique_ptr<StreamFlowController> NewStreamFlowController(
    protocol::StreamID stream_id, connectionFlowController& connection, ByteCount receive_window,
    ByteCount max_receive_window, ByteCount initial_send_window, const utils::RTTStats& rtt_stats,
    utils::Logger logger) {
  return std::make_unique<streamFlowController>(stream_id, connection, receive_window,
                                                max_receive_window, initial_send_window, rtt_stats,
                                                std::move(logger));
}

}  // namespace quic::flowcontrol
