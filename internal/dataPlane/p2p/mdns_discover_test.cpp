/*
 * Checks how a single mDNS notice is handled by calling HandlePeerFound directly on a scripted
 * host, without running the discovery loop. Each case builds its own host, clock and table, sends
 * one notice, and then compares the dials, the log entries and the fate of a relayed connection
 * with the expected values.
 */
#include "internal/dataPlane/p2p/mdns_discover.h"

#include <gtest/gtest.h>

#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/dataPlane/p2p/testing/drive_clock.h"
#include "internal/dataPlane/p2p/testing/scripted_host.h"
#include "internal/logger/testing/scoped_capture.h"
#include "p2p-stack/core/peer/testing/node_key.h"

namespace zerla::p2p {
namespace {

// The p2p-circuit part marks the connection as relayed, so it does not count as a direct UDP one
// although its relay is reached over UDP.
constexpr const char* kRelayed = "/ip4/192.0.2.50/udp/4001/quic-v1/p2p-circuit";
const base::WallTime kT0 = base::WallTime(std::chrono::hours(24 * 20000));

// A notice for the neighbour P, filed under its tunnel address and two subnets, or for a peer
// that is nobody's neighbour.
TEST(HandlePeerFoundTest, EachTableEntryOfTheNeighbourIsHandledInTurn) {
  // `dials` and `stops` are the expected numbers of dials and of "stopping attempts" entries;
  // `relayed_open` tells whether the relayed connection survives the notice.
  struct Case {
    const char* name;
    bool neighbour;
    bool direct_udp;  // P is reached already
    bool dial_fails;
    int dials, stops;
    bool relayed_open;
  };
  const Case cases[] = {
      {"not a neighbour", false, false, false, 0, 0, true},
      {"reached already: no dial, the relayed connection goes", true, true, false, 0, 3, false},
      {"a failed dial ends the notice", true, false, true, 1, 0, true},
      {"after the first success the later entries stop", true, false, false, 1, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger::testing::ScopedCapture logs;
    base::ManualClock clock;
    auto h = std::make_shared<testing::ScriptedHost>();
    const ::p2p::peer::ID p = ::p2p::peer::testing::NewNodeKey().id;
    forwarding::ConcurrentMap<std::string, std::string> table;
    // An entry of some other peer keeps the table from being empty, so the first case shows that
    // entries are matched by peer ID.
    table.Store("10.0.0.3", ::p2p::peer::testing::NewNodeKey().id.String());
    if (c.neighbour) {
      for (const char* key : {"10.0.0.2", "192.168.2.0/24", "192.168.3.0/24"}) {
        table.Store(key, p.String());
      }
    }
    auto relayed = h->Net().AddConn(p, kRelayed, kT0);
    if (c.direct_udp) (void)h->Net().AddConn(p, "/ip4/192.0.2.10/udp/4001/quic-v1", kT0);
    // A successful dial has to add the direct connection itself, as the later entries look for it
    // on the host: three entries give one dial and two stops.
    h->Net().ScriptDial([&](const base::Context&) -> base::Result<void> {
      if (c.dial_fails) return std::unexpected(base::Error("no good addresses"));
      (void)h->Net().AddConn(p, "/ip4/192.0.2.10/udp/4001/quic-v1", kT0 + std::chrono::minutes(1));
      return {};
    });
    discoveryNotifee notifee(h, base::Background(), table, clock);
    const ::p2p::peer::AddrInfo info{
        .ID = p,
        .Addrs = {*::p2p::multiaddr::Multiaddr::Parse("/ip4/192.0.2.10/udp/4001/quic-v1")}};
    // The dial procedure pauses on the manual clock, so the clock has to be driven while the call
    // runs.
    ASSERT_TRUE(testing::RunDriven(clock, [&] { notifee.HandlePeerFound(info); }));
    EXPECT_EQ(h->Net().Dials(), c.dials);
    EXPECT_EQ(
        logs.Count({"fn=mdns_discover", "UDP hole punch successful for peer " +
                                            forwarding::ShortPeer(p) + ", stopping attempts"}),
        c.stops);
    EXPECT_EQ(!relayed->IsClosed(), c.relayed_open);
    EXPECT_EQ(logs.Count({"DialPeer failed"}), c.dial_fails ? 1 : 0);
  }
}

}  // namespace
}  // namespace zerla::p2p
