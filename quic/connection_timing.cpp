#include "quic/connection_timing.h"

#include <algorithm>

namespace quic {

namespace {

// The probe time-out as the time-outs use it: with the peer's ACK delay, 200 ms before a sample.
base::Duration PTO(const utils::RTTStats& rtt) { return rtt.PTO(/*include_max_ack_delay=*/true); }

}  // namespace

base::Time connectionTiming::IdleStart() const {
  if (!firstAckElicitingPacketAfterIdleSentTime) return lastPacketReceivedTime;
  return std::max(lastPacketReceivedTime, *firstAckElicitingPacketAfterIdleSentTime);
}

base::Time connectionTiming::nextIdleTimeoutTime(const utils::RTTStats& rtt) const {
  return IdleStart() + std::max(idleTimeout, 3 * PTO(rtt));
}

std::optional<base::Time> connectionTiming::nextKeepAliveTime(const utils::RTTStats& rtt) const {
  if (keepAlivePeriod == base::Duration::zero() || keepAlivePingSent) return std::nullopt;
  return lastPacketReceivedTime + std::max(keepAliveInterval, 3 * PTO(rtt) / 2);
}

base::Time connectionTiming::TimerDeadline(bool handshakeComplete,
                                           const utils::RTTStats& rtt) const {
  if (!handshakeComplete) {
    return std::min(creationTime + 2 * handshakeIdleTimeout, IdleStart() + handshakeIdleTimeout);
  }
  if (auto keep_alive = nextKeepAliveTime(rtt)) return *keep_alive;
  return nextIdleTimeoutTime(rtt);
}

bool connectionTiming::KeepAliveDue(base::Time now, const utils::RTTStats& rtt) const {
  auto keep_alive = nextKeepAliveTime(rtt);
  return keep_alive && now >= *keep_alive;
}

bool connectionTiming::HandshakeTimedOut(base::Time now) const {
  return now - creationTime >= 2 * handshakeIdleTimeout;
}

bool connectionTiming::IdleTimedOut(base::Time now, bool handshakeComplete,
                                    const utils::RTTStats& rtt) const {
  if (!handshakeComplete) return now - IdleStart() >= handshakeIdleTimeout;
  // Due at the deadline the timer is armed for: waiting for the clock to pass it would leave
  // the loop re-arming a timer that already fired for that instant.
  return now >= nextIdleTimeoutTime(rtt);
}

}  // namespace quic
