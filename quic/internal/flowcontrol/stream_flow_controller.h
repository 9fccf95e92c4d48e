#pragma once

#include <memory>

#include "base/result.h"
#include "base/time.h"
#include "quic/internal/flowcontrol/base_flow_controller.h"
#include "quic/internal/flowcontrol/connection_flow_controller.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/stream.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/rtt_stats.h"

namespace quic::flowcontrol {

// What AddBytesRead makes due: MAX_STREAM_DATA, MAX_DATA.
struct WindowUpdatesDue {
  bool stream = false;
  bool connection = false;
};

// Flow control of one stream; every change is also reported to the connection's controller.
//
// Threads: the run loop calls UpdateHighestReceived and GetWindowUpdate, the application's
// reading task AddBytesRead and Abandon. The caller serialises UpdateHighestReceived with
// AddBytesRead and Abandon (the receive stream holds its own lock around each); this
// controller's lock serialises AddBytesRead and Abandon with GetWindowUpdate. Lock order: this
// controller, then the connection's, never the reverse. The send side is the sending side's alone.
class StreamFlowController {
 public:
  virtual ~StreamFlowController() = default;

  // The rest of the received data will never be read (stream done, reset or its reading
  // cancelled): frees it at the connection level.
  virtual void Abandon() = 0;
  virtual WindowUpdatesDue AddBytesRead(protocol::ByteCount n) = 0;
  virtual void AddBytesSent(protocol::ByteCount n) = 0;
  // The offset for a MAX_STREAM_DATA frame, or 0 (always once the final size is known).
  [[nodiscard]] virtual protocol::ByteCount GetWindowUpdate(base::Time now) = 0;
  // True once for each value of the stream's own send window it is exhausted at (a
  // STREAM_DATA_BLOCKED is due).
  [[nodiscard]] virtual bool IsNewlyBlocked() = 0;
  // The smaller of what the stream and the connection still allow.
  [[nodiscard]] virtual protocol::ByteCount SendWindowSize() const = 0;
  // A STREAM frame ending at `offset`, or (`final`) the stream's final size from a FIN or a
  // RESET_STREAM. Fails with FLOW_CONTROL_ERROR or FINAL_SIZE_ERROR.
  [[nodiscard]] virtual base::Result<void> UpdateHighestReceived(protocol::ByteCount offset,
                                                                 bool final, base::Time now) = 0;
  // A MAX_STREAM_DATA arrived; true when it raised the send window.
  virtual bool UpdateSendWindow(protocol::ByteCount offset) = 0;
};

// `connection` and `rtt_stats` outlive the controller.
[[nodiscard]] std::unique_ptr<StreamFlowController> NewStreamFlowController(
    protocol::StreamID stream_id, connectionFlowController& connection,
    protocol::ByteCount receive_window, protocol::ByteCount max_receive_window,
    protocol::ByteCount initial_send_window, const utils::RTTStats& rtt_stats,
    utils::Logger logger);

}  // namespace quic::flowcontrol
