/*
 * Exercises the relay keep-alive and the circuit dial on a scripted host and a manual clock. A
 * test gives an OwnRelayState its relay list, sets how the network sees a relay and what Connect
 * returns, then calls Check for a single round, Run for the loop, or ConnectToUnreachablePeer for
 * one dial. Outcomes are read back from the host's connect counts, from the attempt count and
 * restart flag in the state, and from captured log entries. The log capture is set up before the
 * code under test runs, because entries are counted from the start of the test or case.
 */
#include "internal/dataPlane/p2p/relay_keep_alive.h"

#include <gtest/gtest.h>

#include "base/sync.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/dataPlane/p2p/relay_circuit.h"
#include "internal/dataPlane/p2p/testing/drive_clock.h"
#include "internal/dataPlane/p2p/testing/own_relay_state.h"
#include "internal/dataPlane/p2p/testing/scripted_host.h"
#include "internal/dataPlane/p2p/usable_address.h"
#include "internal/logger/testing/scoped_capture.h"
#include "p2p-stack/core/peer/testing/node_key.h"

namespace zerla::p2p {
namespace {

using ::p2p::network::Connectedness;
using ::p2p::peer::ID;

std::string RelayText(const ID& id, int n) {
  return fmt::format("/ip4/192.0.2.{}/udp/4001/quic-v1/p2p/{}", n, id.String());
}

::p2p::peer::AddrInfo InfoOf(const std::string& text) {
  // Takes the first entry of the result, so `text` must be a usable address that names its peer.
  return genUsableAddress({text}).begin()->second;
}

// With an empty neighbour list there is nobody to reach over a circuit, so the connects a test
// counts come from the relay checks themselves.
RelayNeighbours NoNeighbours() {
  return {.list = [] { return std::vector<std::string>{}; },
          .offline = [](const std::string&) { return true; }};
}

// Holds the number 5, so it matches only a request made exactly at kRelayCheckLimit, not one made
// after the count has run past it.
constexpr const char* kRestartText = "failed 5 consecutive checks, requesting dataplane restart";

TEST(RelayKeepAliveTest, FailedChecksReconnectUntilTheFifthRequestsOneRestart) {
  logger::testing::ScopedCapture logs;
  base::ManualClock clock;
  const ID relay = ::p2p::peer::testing::NewNodeKey().id;
  testing::OwnRelayState own({RelayText(relay, 1)});
  testing::ScriptedHost h;
  // Connect fails or, on the scripted host, the reservation after it does: both are failures.
  bool connect_ok = false;
  h.ScriptConnect([&](const ::p2p::peer::AddrInfo&) -> base::Result<void> {
    if (connect_ok) return {};
    return std::unexpected(base::Error("connection refused"));
  });
  RelayKeepAlive keep_alive(own.state, h, clock, NoNeighbours());
  const ::p2p::peer::AddrInfo info = InfoOf(RelayText(relay, 1));

  struct Step {
    const char* what;
    int times;
    Connectedness seen;
    uint32_t flag_before;
    int attempts, connects;  // afterwards; connects counted from the start
    uint32_t flag;
    int restart_logs;
  };
  // Attempts start again at the limit, while connects add up over the whole table: 4, then 4 (the
  // fifth check does not connect), 4 + 4 = 8 (again none at the fifth), 12, 12 while connected,
  // and 16.
  const Step steps[] = {
      {"four failed checks reconnect each time", 4, Connectedness::NotConnected, 0, 4, 4, 0, 0},
      {"the fifth requests a restart instead", 1, Connectedness::NotConnected, 0, 0, 4, 1, 1},
      // A limited connection is a relayed one: the relay itself is not reached.
      {"five more while the flag is up log nothing", 5, Connectedness::Limited, 1, 0, 8, 1, 1},
      {"down four times after the watchdog took it", 4, Connectedness::NotConnected, 0, 4, 12, 0,
       1},
      {"up at the fifth", 1, Connectedness::Connected, 0, 0, 12, 0, 1},
      {"counting starts from zero", 4, Connectedness::NotConnected, 0, 4, 16, 0, 1},
  };
  int step = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Even steps refuse the connect and odd ones accept it. Steps 0 and 2 thus count refused
    // connects, and steps 3 and 5 count connects whose reservation fails; steps 1 and 4 expect no
    // connect.
    connect_ok = step++ % 2 == 1;
    // Stands in for the watchdog: writing 0 takes the request, and writing 1 leaves it pending, so
    // that the third step reaches the limit without raising the flag or logging again.
    own.restart_requested = s.flag_before;
    h.Net().SetConnectedness(relay, s.seen);
    for (int i = 0; i < s.times; ++i) keep_alive.Check(base::Background(), info);
    EXPECT_EQ(own.state.Attempts(relay.String()), s.attempts);
    EXPECT_EQ(h.Connects(relay), s.connects);
    EXPECT_EQ(own.restart_requested.load(), s.flag);
    EXPECT_EQ(logs.Count({kRestartText}), s.restart_logs);
  }
  EXPECT_EQ(logs.Count({"[INFO]", "fn=connect_to_relay_nodes",
                        "relay peer " + forwarding::ShortPeer(relay), kRestartText}),
            1);
  // No reconnect ever gained a reservation, yet the relay is known: having been tried is enough.
  EXPECT_EQ(own.state.KnownRelays.Load(relay.String()), true);
}

TEST(RelayKeepAliveTest, OnlyNeighboursWithoutALinkAreDialledThroughKnownRelays) {
  const ID known = ::p2p::peer::testing::NewNodeKey().id;
  const ID never_lost = ::p2p::peer::testing::NewNodeKey().id;
  // A std::map iterates by key, so the neighbours are listed as direct, none, offline, relay. The
  // expected dials below rely on that order.
  const std::map<std::string, std::optional<std::string>> links = {
      {"none", std::nullopt},
      {"offline", "offline"},
      {"direct", "direct"},
      {"relay", "relay"},
  };
  std::map<std::string, std::string> names;  // peer ID text to its case
  std::vector<std::string> neighbours;
  for (const auto& [name, status] : links) {
    neighbours.push_back(::p2p::peer::testing::NewNodeKey().id.String());
    names[neighbours.back()] = name;
  }
  for (const bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "relay transport disabled" : "relay transport on");
    logger::testing::ScopedCapture logs;
    base::ManualClock clock;
    testing::OwnRelayState own({RelayText(known, 1), RelayText(never_lost, 2)});
    // Stored by hand because this relay is seen as connected, so no failed check would add it.
    // `never_lost` is in the list but not stored here, and therefore must not appear in any
    // circuit.
    own.state.KnownRelays.Store(known.String(), true);
    testing::ScriptedHost h;
    h.Net().SetConnectedness(known, Connectedness::Connected);
    base::Mutex mu;
    std::vector<std::pair<std::string, std::vector<std::string>>> dialled;
    h.ScriptConnect([&](const ::p2p::peer::AddrInfo& pi) -> base::Result<void> {
      // Connects to the relay itself succeed and stay out of `dialled`; they are checked through
      // h.Connects(known) instead.
      if (pi.ID == known) return {};
      std::vector<std::string> addrs;
      for (const auto& a : pi.Addrs) addrs.push_back(a.String());
      std::lock_guard lock(mu);
      dialled.emplace_back(names[pi.ID.String()], addrs);
      return std::unexpected(base::Error("NO_RESERVATION"));
    });
    RelayKeepAlive keep_alive(own.state, h, clock,
                              {.list = [&] { return neighbours; },
                               .offline =
                                   [&](const std::string& peer) {
                                     const auto& status = links.at(names.at(peer));
                                     return !status || *status == "offline";
                                   },
                               .disable_relay_transport = disabled});
    keep_alive.Check(base::Background(), InfoOf(RelayText(known, 1)));

    // Locked only after Check has returned: the connect script takes the same mutex, so holding it
    // during the call would block the dials.
    std::lock_guard lock(mu);
    if (disabled) {
      EXPECT_TRUE(dialled.empty());
      EXPECT_EQ(h.Connects(known), 0);
      continue;
    }
    // The address ends at /p2p-circuit because the neighbour's ID travels in AddrInfo::ID; the log
    // entries checked below carry the full circuit text with the ID appended.
    const std::vector<std::string> via = {RelayText(known, 1) + "/p2p-circuit"};
    EXPECT_EQ(dialled, (std::vector<std::pair<std::string, std::vector<std::string>>>{
                           {"none", via}, {"offline", via}}));
    // The relay was connected from the start, so both connects follow from the two failed circuit
    // dials, "none" and "offline".
    EXPECT_EQ(h.Connects(known), 2) << "each failed circuit dial reconnects to its relay";
    for (const auto& [id, name] : names) {
      const std::string circuit = RelayText(known, 1) + "/p2p-circuit/p2p/" + id;
      const bool offline = name == "none" || name == "offline";
      EXPECT_EQ(logs.Count({"fn=connect_to_unreachable_peer", "DialPeer failed",
                            "relay_addr=" + circuit, "error=NO_RESERVATION"}),
                offline ? 1 : 0)
          << name;
    }
  }
}

TEST(RelayKeepAliveTest, CircuitDialResultsAndAFailedPingKeepsTheNewestConnection) {
  const ID relay = ::p2p::peer::testing::NewNodeKey().id;
  const ID target = ::p2p::peer::testing::NewNodeKey().id;
  const std::string circuit = RelayText(relay, 1) + "/p2p-circuit/p2p/" + target.String();
  struct Case {
    const char* name;
    std::string addr;
    bool ctx_done;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"context ended", circuit, true, "context canceled"},
      {"not a multiaddress", "/ip4/192.0.2.1/udpx", false, "udpx"},
      {"no target", RelayText(relay, 1) + "/p2p-circuit", false, "invalid p2p multiaddr"},
      {"connected, ping fails", circuit, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger::testing::ScopedCapture logs;
    base::ManualClock clock;
    testing::OwnRelayState own;
    testing::ScriptedHost h;
    // Filled in by the connect script, so they stay null in the error cases, which leave the loop
    // body before the pointers are used.
    std::shared_ptr<testing::FakeConn> older, newer;
    h.ScriptConnect([&](const ::p2p::peer::AddrInfo&) -> base::Result<void> {
      const base::WallTime now = clock.WallNow();
      // The two connections differ in age by 60 s, and the older one has the direct address.
      // Closing it shows that age decides which one is kept, not whether the path is relayed.
      older = h.Net().AddConn(target, "/ip4/192.0.2.9/udp/4001/quic-v1", now - base::seconds(60));
      newer = h.Net().AddConn(target, (RelayText(relay, 1) + "/p2p-circuit").c_str(), now);
      return {};
    });
    auto [ctx, cancel] = base::WithCancel(base::Background());
    if (c.ctx_done) cancel();
    base::Result<void> got;
    // The dial is given the manual clock, which nothing else in this test moves, so it runs
    // through RunDriven rather than being called directly.
    ASSERT_TRUE(testing::RunDriven(
        clock, [&] { got = ConnectToUnreachablePeer(ctx, own.state, h, c.addr, clock); }));
    cancel();
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error();
      // A dead context or a bad address is turned down before the host is asked to connect.
      EXPECT_EQ(h.Connects(target), 0);
      continue;
    }
    // The failed ping does not turn the dial into an error: it still returns success and logs it,
    // and only the older connection is closed.
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(older->IsClosed());
    EXPECT_FALSE(newer->IsClosed());
    EXPECT_EQ(logs.Count({"fn=connect_to_unreachable_peer", "DialPeer connected successfully",
                          "peer_id=" + forwarding::ShortPeer(target), "relay_addr=" + circuit}),
              1);
  }
}

// Rounds come every 5 s until the context ends; a relay that stays unreachable is tried again
// after 5, 10, 20 s and so on, not at every round.
TEST(RelayKeepAliveTest, RoundsEveryFiveSecondsAndAFailingRelayBacksOff) {
  const ID relay = ::p2p::peer::testing::NewNodeKey().id;
  for (const bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "no relay" : "one relay, unreachable");
    logger::testing::ScopedCapture logs;
    base::ManualClock clock;
    testing::OwnRelayState own(empty ? std::vector<std::string>{}
                                     : std::vector<std::string>{RelayText(relay, 1)});
    testing::ScriptedHost h;
    h.ScriptConnect([](const ::p2p::peer::AddrInfo&) -> base::Result<void> {
      return std::unexpected(base::Error("connection refused"));
    });
    RelayKeepAlive keep_alive(own.state, h, clock, NoNeighbours());
    // Connects after the rounds at 0, 5, ... 35 s: tries at 0, 5, 15 and 35 s.
    const std::vector<int> tried = {1, 2, 2, 3, 3, 3, 3, 4};
    {
      // The task uses the keep-alive, host and clock by reference; the inner block ends it before
      // they go away and before the log is counted.
      base::Task loop([&](const base::Context& ctx) { keep_alive.Run(ctx); });
      for (size_t round = 0; round < tried.size(); ++round) {
        // Waits until the loop is waiting on the clock. Advancing earlier could move time past a
        // wait that has not begun, and the round would come late.
        ASSERT_TRUE(clock.AwaitTimers(1, base::seconds(5)));
        const int want = empty ? 0 : tried[round];
        // The loop runs beside the test, so the count may lag behind the advance that started the
        // round.
        EXPECT_TRUE(base::testing::Eventually([&] { return h.Connects(relay) == want; }))
            << "round " << round << ": " << h.Connects(relay);
        // The 5 s are split into 4999 ms and 1 ms, so that a round that comes early shows up as an
        // extra connect between the two.
        clock.Advance(base::seconds(5) - base::milliseconds(1));
        EXPECT_EQ(h.Connects(relay), want) << "no round before 5 s";
        clock.Advance(base::milliseconds(1));
      }
      loop.Cancel();
      ASSERT_TRUE(loop.WaitFor(base::seconds(5)));
    }
    EXPECT_EQ(
        logs.Count({"[DEBUG]", "fn=connect_to_relay_nodes", "Exiting connect to relay nodes"}), 1);
    EXPECT_EQ(h.Net().Dials(), 0);
    // Four connects failed with the same error, at 0, 5, 15 and 35 s, but only the first gives an
    // entry.
    EXPECT_EQ(logs.Count({"DialPeer failed"}), empty ? 0 : 1)
        << "a failure that stays is logged once";
  }
}

// One unreachable relay among two that work: it is retried on its own, past the fifth failure,
// and no plane restart is asked for, so the links that work stay. Once no relay is reachable,
// the fifth failure asks for the restart.
TEST(RelayKeepAliveTest, OneUnreachableRelayAmongWorkingOnesRequestsNoRestart) {
  logger::testing::ScopedCapture logs;
  base::ManualClock clock;
  const ID bad = ::p2p::peer::testing::NewNodeKey().id;
  const ID good_a = ::p2p::peer::testing::NewNodeKey().id;
  const ID good_b = ::p2p::peer::testing::NewNodeKey().id;
  testing::OwnRelayState own({RelayText(good_a, 1), RelayText(bad, 2), RelayText(good_b, 3)});
  testing::ScriptedHost h;
  h.ScriptConnect([](const ::p2p::peer::AddrInfo&) -> base::Result<void> {
    return std::unexpected(base::Error("connection refused"));
  });
  h.Net().SetConnectedness(good_a, Connectedness::Connected);
  h.Net().SetConnectedness(good_b, Connectedness::Connected);
  RelayKeepAlive keep_alive(own.state, h, clock, NoNeighbours());
  const ::p2p::peer::AddrInfo info = InfoOf(RelayText(bad, 2));
  // Runs to twice the limit, 10 checks. At the fifth a lone relay would skip its reconnect and ask
  // for a restart; here the connect count must keep pace with `i`.
  for (int i = 1; i <= 2 * kRelayCheckLimit; ++i) {
    keep_alive.Check(base::Background(), info);
    EXPECT_EQ(h.Connects(bad), i) << "retried each time";
  }
  EXPECT_EQ(own.restart_requested.load(), 0u);
  EXPECT_EQ(logs.Count({"requesting dataplane restart"}), 0);
  EXPECT_EQ(h.Connects(good_a) + h.Connects(good_b), 0) << "working relays were reconnected";

  h.Net().SetConnectedness(good_a, Connectedness::NotConnected);
  h.Net().SetConnectedness(good_b, Connectedness::NotConnected);
  // One check is enough: the count was not reset while other relays were up, so it goes from 10 to
  // 11, already past the limit.
  keep_alive.Check(base::Background(), info);
  EXPECT_EQ(own.restart_requested.load(), 1u);
  // The match leaves out the number, because the count that asks for the restart here is 11 and
  // not the 5 in kRestartText.
  EXPECT_EQ(logs.Count({"consecutive checks, requesting dataplane restart"}), 1);
}

}  // namespace
}  // namespace zerla::p2p
