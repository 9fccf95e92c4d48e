#pragma once

#include <memory>
#include <optional>

#include "base/result.h"
#include "base/time.h"
#include "quic/internal/flowcontrol/base_flow_controller.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/rtt_stats.h"

namespace quic::flowcontrol {

// Flow control of a whole connection, as the connection drives it. The receive side is
// thread-safe (streams' reading tasks report consumed bytes); the send side is the sending
// side's alone.
class ConnectionFlowController {
 public:
  virtual ~ConnectionFlowController() = default;

  // The application consumed `n` bytes; true when a MAX_DATA is now due.
  virtual bool AddBytesRead(protocol::ByteCount n) = 0;
  virtual void AddBytesSent(protocol::ByteCount n) = 0;
  // The offset for a MAX_DATA frame, or 0 when none is due. May grow the window.
  [[nodiscard]] virtual protocol::ByteCount GetWindowUpdate(base::Time now) = 0;
  // The offset for a DATA_BLOCKED frame, once for each send window value it is exhausted at.
  [[nodiscard]] virtual std::optional<protocol::ByteCount> IsNewlyBlocked() = 0;
  // For a rejected 0-RTT attempt: clears the send side so that the server's transport parameters
  // can set it anew. Fails once any data was received or read.
  [[nodiscard]] virtual base::Result<void> Reset() = 0;
  [[nodiscard]] virtual protocol::ByteCount SendWindowSize() const = 0;
  // A MAX_DATA arrived; true when it raised the send window.
  virtual bool UpdateSendWindow(protocol::ByteCount offset) = 0;
};

// The connection's controller; its stream controllers also use the two calls that only they
// need.
class connectionFlowController final : public ConnectionFlowController, private baseFlowController {
 public:
  connectionFlowController(protocol::ByteCount receive_window,
                           protocol::ByteCount max_receive_window,
                           AllowWindowIncrease allow_window_increase,
                           const utils::RTTStats& rtt_stats, utils::Logger logger);

  bool AddBytesRead(protocol::ByteCount n) override;
  void AddBytesSent(protocol::ByteCount n) override { addBytesSent(n); }
  [[nodiscard]] protocol::ByteCount GetWindowUpdate(base::Time now) override;
  [[nodiscard]] std::optional<protocol::ByteCount> IsNewlyBlocked() override {
    return isNewlyBlocked();
  }
  [[nodiscard]] base::Result<void> Reset() override;
  [[nodiscard]] protocol::ByteCount SendWindowSize() const override { return sendWindowSize(); }
  bool UpdateSendWindow(protocol::ByteCount offset) override { return updateSendWindow(offset); }

  // Grows the window to at least `size` (1.5 times a stream's new window), within the maximum
  // and the permission callback, so the connection never throttles its fastest stream.
  void EnsureMinimumWindowSize(protocol::ByteCount size, base::Time now);
  // A stream received `increment` new bytes; fails with FLOW_CONTROL_ERROR beyond the window.
  [[nodiscard]] base::Result<void> IncrementHighestReceived(protocol::ByteCount increment,
                                                            base::Time now);
};

// `rtt_stats` outlives the controller. The send window starts at 0 until the peer's transport
// parameters raise it. Without `allow_window_increase` every increase is allowed.
[[nodiscard]] std::unique_ptr<connectionFlowController> NewConnectionFlowController(
    protocol::ByteCount receive_window, protocol::ByteCount max_receive_window,
    baseFlowController::AllowWindowIncrease allow_window_increase, const utils::RTTStats& rtt_stats,
    utils::Logger logger);

}  // namespace quic::flowcontrol
