#pragma once

// Test support for the link checker: a hole-punch feed that records, the event a direct check
// sends, a ping held until released, and the fields of an offline link.

#include <atomic>
#include <string>
#include <tuple>
#include <vector>

#include "base/event.h"
#include "internal/dataPlane/forwarding/link_checker.h"
#include "internal/dataPlane/forwarding/link_status.h"

namespace zerla::forwarding::testing {

// What the checker handed to the hole-punch feed: peer, message, event type, mechanism.
using FeedEvent = std::tuple<std::string, std::string, std::string, std::string>;

// A feed that appends to `events`, which must outlive it; calls come from the check's thread.
[[nodiscard]] HolePunchFeed RecordingFeed(std::vector<FeedEvent>& events);
// The event of a check that finds `peer` direct.
[[nodiscard]] FeedEvent EndHolePunchEvent(const std::string& peer);

// A ping that counts its calls and answers 1 ms once Release() is called (or its context ends).
class HeldPing {
 public:
  [[nodiscard]] LinkCheckerDeps::PingFn Fn();
  void Release() { release_.Fire(); }
  [[nodiscard]] int Calls() const { return calls_.load(); }

 private:
  std::atomic<int> calls_{0};
  base::Event release_;
};

// Expects the fields of a link that a check found offline: "offline", "unknown", "unknown", and
// zero latency, jitter and rates.
void ExpectOffline(const LinkStatus& record);

}  // namespace zerla::forwarding::testing
