/*
 * Checks RelayKeepAliveState on its own, without a host or a clock. The first test feeds it failed
 * checks and follows the count, the limit and the restart flag; the second fills KnownRelays and
 * compares the circuit addresses built from the relay list. Relay IDs are plain map keys for the
 * counts, but the address test needs real ones, since the list texts are parsed.
 */
#include "internal/dataPlane/p2p/relay_state.h"

#include <gtest/gtest.h>

#include "internal/dataPlane/p2p/testing/own_relay_state.h"
#include "p2p-stack/core/peer/testing/node_key.h"

namespace zerla::p2p {
namespace {

TEST(RelayStateTest, FifthFailedCheckRequestsOneRestartAndCountsAgainFromZero) {
  testing::OwnRelayState own;
  RelayKeepAliveState& state = own.state;
  const std::string relay = "relay-a";
  struct Step {
    const char* what;
    int times;             // failed checks in a row
    uint32_t flag_before;  // the flag as the watchdog left it
    bool set_flag;         // the last check of the run raised it
  };
  // The state is carried from run to run: each run ends at the limit with the count back at 0, so
  // the next one needs five failures again, whether or not the flag could be raised.
  const Step steps[] = {
      {"first run of five", 5, 0, true},
      {"a second run while the flag is up", 5, 1, false},
      {"after the watchdog took the request", 5, 0, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    own.restart_requested = s.flag_before;
    // Covers the checks before the last, counts 1 to 4, which must report neither the limit nor
    // the flag.
    for (int i = 1; i < s.times; ++i) {
      const RelayAttempt a = state.recordRelayReconnectAttempt(relay);
      EXPECT_FALSE(a.limit_reached);
      EXPECT_FALSE(a.set_flag);
      EXPECT_EQ(a.count, i);
    }
    const RelayAttempt last = state.recordRelayReconnectAttempt(relay);
    EXPECT_TRUE(last.limit_reached);
    EXPECT_EQ(last.count, kRelayCheckLimit);
    EXPECT_EQ(last.set_flag, s.set_flag);
    EXPECT_EQ(own.restart_requested.load(), 1u);
    EXPECT_EQ(state.Attempts(relay), 0);
  }

  // A check that finds the relay again forgets its count; other relays count on their own.
  own.restart_requested = 0;
  // Four failures leave the relay one short of the limit. Without the reset below, the first check
  // of the later loop would be the fifth and raise the flag.
  for (int i = 0; i < 4; ++i) (void)state.recordRelayReconnectAttempt(relay);
  (void)state.recordRelayReconnectAttempt("relay-b");
  state.resetRelayReconnectState(relay);
  EXPECT_EQ(state.Attempts(relay), 0);
  EXPECT_EQ(state.Attempts("relay-b"), 1);
  for (int i = 1; i < kRelayCheckLimit; ++i) {
    EXPECT_FALSE(state.recordRelayReconnectAttempt(relay).limit_reached);
  }
  EXPECT_EQ(own.restart_requested.load(), 0u);
}

TEST(RelayStateTest, CircuitAddressesGoOnlyThroughKnownRelaysInListOrder) {
  const std::string known_a = ::p2p::peer::testing::NewNodeKey().id.String();
  const std::string known_b = ::p2p::peer::testing::NewNodeKey().id.String();
  const std::string unknown = ::p2p::peer::testing::NewNodeKey().id.String();
  const std::string neighbour = ::p2p::peer::testing::NewNodeKey().id.String();
  const std::string text_b = "/ip4/192.0.2.2/tcp/4001/p2p/" + known_b;
  const std::string text_a = "/ip4/192.0.2.1/udp/4001/quic-v1/p2p/" + known_a;
  // Six entries yield two addresses. The malformed text carries a known relay's ID, so it is its
  // failure to parse that drops it, not an unknown relay.
  testing::OwnRelayState own({
      text_b,
      "/ip4/192.0.2.3/udp/4001/quic-v1/p2p/" + unknown,  // never found disconnected
      "/ip4/192.0.2.4/udp/4001/quic-v1",                 // names no relay
      "not a multiaddress/p2p/" + known_a, text_a,
      text_b,  // listed twice, one address
  });
  EXPECT_TRUE(own.state.GetUnreachablePeerRelayAddr(neighbour).empty()) << "no relay known yet";
  own.state.KnownRelays.Store(known_a, true);
  own.state.KnownRelays.Store(known_b, true);
  // The relay of text_b comes first because it is listed first, although known_a was stored before
  // it.
  EXPECT_EQ(own.state.GetUnreachablePeerRelayAddr(neighbour),
            (std::vector<std::string>{text_b + "/p2p-circuit/p2p/" + neighbour,
                                      text_a + "/p2p-circuit/p2p/" + neighbour}));
}

}  // namespace
}  // namespace zerla::p2p
