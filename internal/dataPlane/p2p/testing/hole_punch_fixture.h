#pragma once

// What the address exchange and the hole-punch tasks work on, for tests: a scripted host, the
// maps, a manual clock, a dial log and a recorder of the hole-punch feed.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "internal/dataPlane/p2p/testing/scripted_host.h"
#include "internal/dataPlane/p2p/udp_hole_punch.h"

namespace zerla::p2p::testing {

struct FeedEvent {
  std::string peer_id, msg, event_type, mechanism;
};

class HolePunchFixture {
 public:
  HolePunchFixture() = default;
  HolePunchFixture(const HolePunchFixture&) = delete;
  HolePunchFixture& operator=(const HolePunchFixture&) = delete;

  // An env over the members below; it refers to them, so it must not outlive the fixture.
  [[nodiscard]] HolePunchEnv Env();
  [[nodiscard]] std::vector<FeedEvent> Events() const;
  // Events of `event_type` that carry `mechanism`.
  [[nodiscard]] int CountEvents(std::string_view event_type, std::string_view mechanism) const;

  base::ManualClock clock;
  std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
  LinkMap links;
  StageMap stages;
  PeerTableMap peer_table;
  std::string tunnel_addr = "10.99.0.1/24";
  std::vector<std::string> relays;
  DialStateLog dial_log{kUDPHolePunchDialFn};

 private:
  mutable base::Mutex mu_;
  std::vector<FeedEvent> events_;
};

}  // namespace zerla::p2p::testing
