/*
 * Gives tests a hole-punch environment over the fixture's own members and records the events sent
 * through it. The mutex guards the event list alone, so a test can read events while other tasks
 * send them.
 */
#include "internal/dataPlane/p2p/testing/hole_punch_fixture.h"

#include <mutex>

namespace zerla::p2p::testing {

HolePunchEnv HolePunchFixture::Env() {
  // tunnel_addr and relays are read at each call, so a test can change them after the env is made.
  return HolePunchEnv{
      .host = host,
      .clock = clock,
      .links = links,
      .stages = stages,
      .peer_table = peer_table,
      .tunnel_addr = [this] { return tunnel_addr; },
      .send_event =
          [this](std::string_view peer, std::string_view msg, std::string_view type,
                 std::string_view mechanism) {
            std::lock_guard lock(mu_);
            // The arguments are views that may end with the call, so the record keeps copies.
            events_.push_back(
                {std::string(peer), std::string(msg), std::string(type), std::string(mechanism)});
          },
      .dial_log = dial_log,
      .relays = [this] { return relays; },
  };
}

std::vector<FeedEvent> HolePunchFixture::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

int HolePunchFixture::CountEvents(std::string_view event_type, std::string_view mechanism) const {
  int n = 0;
  for (const auto& e : Events()) {
    if (e.event_type == event_type && e.mechanism == mechanism) ++n;
  }
  return n;
}

}  // namespace zerla::p2p::testing
