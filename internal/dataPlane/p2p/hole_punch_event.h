#pragma once

// One event of the hole-punch feed, as the feed's WebSocket clients receive it.

#include <string>

#include "base/time.h"
#include "internal/dataPlane/p2p/stack_names.h"

namespace zerla::p2p {

inline constexpr const char* kMechanismDPDT = "DPDT";  // the stack's hole punching, DHT discovery
inline constexpr const char* kMechanismCRAT = "CRAT";  // UDP hole punching through relays

struct HolePunchEvent {
  std::string PeerId;
  std::string Mechanism;
  std::string EventType;
  std::string Msg;
  base::WallTime TimeStamp;

  // Compact {"peer_id", "mechanism", "event_type", "msg", "timestamp"} in this order; the time in
  // RFC 3339 with whole seconds and the local zone offset ("Z" when it is zero).
  [[nodiscard]] std::string MarshalJSON() const;
};

}  // namespace zerla::p2p
