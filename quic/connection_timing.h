#pragma once

#include <optional>

#include "base/time.h"
#include "quic/internal/utils/rtt_stats.h"

namespace quic {

// The instants and durations behind a connection's handshake, idle and keep-alive time-outs,
// and what follows from them. The connection holds one; its receive and send paths move the
// instants. Run loop only.
struct connectionTiming {
  // From the completed Config.
  base::Duration handshakeIdleTimeout{0};
  // Negative: PINGs follow 1.5 PTO after the last packet; 0: no keep-alive.
  base::Duration keepAlivePeriod{0};

  base::Time creationTime{};
  base::Time lastPacketReceivedTime{};
  // None until an ack-eliciting packet goes out after the last one received.
  std::optional<base::Time> firstAckElicitingPacketAfterIdleSentTime{};
  // Both 0 until the peer's transport parameters are applied.
  base::Duration idleTimeout{0};
  base::Duration keepAliveInterval{0};
  // A keep-alive PING is outstanding; cleared when a packet arrives.
  bool keepAlivePingSent = false;

  // When the current silence began: the last packet received, or the first ack-eliciting packet
  // sent after it, whichever is later. A peer that stopped answering our packets counts from
  // the first one it left unanswered.
  [[nodiscard]] base::Time IdleStart() const;
  // The idle time-out never undercuts three probe time-outs, so loss recovery gets to retry.
  [[nodiscard]] base::Time nextIdleTimeoutTime(const utils::RTTStats& rtt) const;
  // None without keep-alive or while a keep-alive PING is outstanding.
  [[nodiscard]] std::optional<base::Time> nextKeepAliveTime(const utils::RTTStats& rtt) const;
  // The connection's own deadline for the timer: during the handshake its two limits, after it
  // the next keep-alive or, without one, the idle time-out.
  [[nodiscard]] base::Time TimerDeadline(bool handshakeComplete, const utils::RTTStats& rtt) const;

  [[nodiscard]] bool KeepAliveDue(base::Time now, const utils::RTTStats& rtt) const;
  // The whole handshake took 2 × handshakeIdleTimeout.
  [[nodiscard]] bool HandshakeTimedOut(base::Time now) const;
  [[nodiscard]] bool IdleTimedOut(base::Time now, bool handshakeComplete,
                                  const utils::RTTStats& rtt) const;
};

}  // namespace quic
