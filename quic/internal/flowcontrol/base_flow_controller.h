#pragma once

#include <functional>
#include <optional>

#include "base/sync.h"
#include "base/time.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/rtt_stats.h"

namespace quic::flowcontrol {

// What stream and connection controllers share: the send window the peer allows, and the
// receive window announced to the peer with its auto-tuning. The receive side is guarded by
// `mutex_`, which the owning controller takes (the application's reading task reaches it too);
// the helpers below expect it held. The send side belongs to the sending side alone.
class baseFlowController {
 public:
  // Given the increase in bytes, answers whether the receive window may grow by that much.
  using AllowWindowIncrease = std::function<bool(protocol::ByteCount)>;

  // A new window is announced once at most this fraction of the window is still unread.
  static constexpr double kWindowUpdateThreshold = 0.75;
  // The window grows when a window's worth is read faster than this many smoothed RTTs.
  static constexpr double kAutoTuningSpeedFactor = 4;

  baseFlowController(const baseFlowController&) = delete;
  baseFlowController& operator=(const baseFlowController&) = delete;

 protected:
  // `rtt_stats` outlives the controller.
  baseFlowController(protocol::ByteCount receive_window, protocol::ByteCount max_receive_window,
                     protocol::ByteCount send_window, AllowWindowIncrease allow_window_increase,
                     const utils::RTTStats& rtt_stats, utils::Logger logger);
  ~baseFlowController() = default;

  void addBytesSent(protocol::ByteCount n) { bytesSent_ += n; }
  // True when `offset` raised the send window; a lower or equal limit is stale and ignored.
  bool updateSendWindow(protocol::ByteCount offset);
  [[nodiscard]] protocol::ByteCount sendWindowSize() const;
  // The send window once for each value it is exhausted at; none otherwise.
  [[nodiscard]] std::optional<protocol::ByteCount> isNewlyBlocked();

  [[nodiscard]] bool hasWindowUpdate() const;
  // The offset to announce, or 0 when no update is due.
  [[nodiscard]] protocol::ByteCount getWindowUpdate(base::Time now);
  void startNewAutoTuningEpoch(base::Time now);
  [[nodiscard]] bool checkFlowControlViolation() const { return highestReceived_ > receiveWindow_; }

  protocol::ByteCount bytesSent_ = 0;
  protocol::ByteCount sendWindow_;
  protocol::ByteCount lastBlockedAt_ = 0;

  mutable base::Mutex mutex_;
  protocol::ByteCount bytesRead_ = 0;
  protocol::ByteCount highestReceived_ = 0;
  protocol::ByteCount receiveWindow_;
  protocol::ByteCount receiveWindowSize_;
  protocol::ByteCount maxReceiveWindowSize_;
  AllowWindowIncrease allowWindowIncrease_;
  std::optional<base::Time> epochStartTime_;
  protocol::ByteCount epochStartOffset_ = 0;
  const utils::RTTStats& rttStats_;
  utils::Logger logger_;

 private:
  void maybeAdjustWindowSize(base::Time now);
};

}  // namespace quic::flowcontrol
