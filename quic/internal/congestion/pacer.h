#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/time.h"
#include "quic/internal/congestion/bandwidth.h"
#include "quic/internal/protocol/params.h"

namespace quic::congestion {

// Token-bucket pacer of one connection, owned by its congestion controller. Pacing is light on
// purpose: the rate is 1.25 times the controller's estimate (3.125 times in gaming mode) and
// bursts of at least 10 datagrams (200 in gaming mode) leave at once. While the estimate is
// unknown the pacer does not hold anything back: the budget is a full burst and there is no
// delay.
// Used only on the connection's run loop; no lock, no allocation after construction.
class pacer {
 public:
  // `getBandwidth` answers the controller's estimate in bits per second, or kUnknownBandwidth.
  explicit pacer(std::function<Bandwidth()> getBandwidth);

  // Called at most once, right after construction, for connections in gaming mode.
  void SetGamingMode(bool on);

  // The bytes that may be sent at `now` without waiting.
  [[nodiscard]] protocol::ByteCount Budget(base::Time now) const;
  void SentPacket(base::Time send_time, protocol::ByteCount size);
  void SetMaxDatagramSize(protocol::ByteCount size) { maxDatagramSize_ = size; }

  // When the next packet may leave: the instant the budget reaches one datagram, asked only once
  // the budget left after the last packet is below that; nullopt means now.
  [[nodiscard]] std::optional<base::Time> TimeUntilSendWithFramePriority() const;

 private:
  // The pacing rate in bytes per second; nullopt while the estimate is unknown.
  [[nodiscard]] std::optional<uint64_t> adjustedBandwidth() const;
  [[nodiscard]] protocol::ByteCount maxBurstSize() const;

  protocol::ByteCount budgetAtLastSent_ = 0;
  protocol::ByteCount maxDatagramSize_ = protocol::kInitialPacketSize;
  std::optional<base::Time> lastSentTime_;
  std::function<Bandwidth()> getBandwidth_;
  bool gamingMode_ = false;
};

}  // namespace quic::congestion
