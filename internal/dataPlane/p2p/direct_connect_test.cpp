/*
 * Tests the dial context, the direct-connect procedure and the two clean-up helpers against a
 * scripted host. The table tests build a new host, peer and set of connections for each case, run
 * one function, then ask the fake connections which of them were closed. The procedure's test also
 * plays the dial itself: its script adds the connections the case names, or fails.
 */
#include "internal/dataPlane/p2p/direct_connect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dataPlane/p2p/testing/drive_clock.h"
#include "internal/dataPlane/p2p/testing/scripted_host.h"
#include "internal/logger/testing/scoped_capture.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/core/peer/testing/node_key.h"
#include "p2p-stack/p2p/host/peerstore/peerstore.h"

namespace zerla::p2p {
namespace {

using namespace std::chrono_literals;
using ::p2p::multiaddr::Multiaddr;

// The p2p-circuit part makes this a relayed address; the UDP part before it must not make it count
// as direct.
constexpr const char* kRelayed = "/ip4/192.0.2.50/udp/4001/quic-v1/p2p-circuit";
constexpr const char* kOldDirect = "/ip4/192.0.2.20/udp/4001/quic-v1";
const base::WallTime kT0 = base::WallTime(std::chrono::hours(24 * 20000));

TEST(DialContextTest, CarriesEveryMarkOfADirectSimultaneousDial) {
  base::ManualClock clock;
  auto [ctx, cancel] = DialContext(base::Background(), clock);
  EXPECT_EQ(::p2p::network::GetSimultaneousConnect(ctx),
            std::make_tuple(true, true, std::string("hole-punch")));
  EXPECT_EQ(::p2p::network::GetForceDirectDial(ctx),
            std::make_pair(true, std::string("force-direct")));
  EXPECT_EQ(::p2p::network::GetAllowLimitedConn(ctx),
            std::make_pair(true, std::string("hole-punch")));
  EXPECT_EQ(::p2p::network::GetNoDial(ctx), std::make_pair(true, std::string("hole-punch")));
  EXPECT_EQ(::p2p::network::GetDialPeerTimeout(ctx), 15s);
  // Nothing moves the manual clock here, so the deadline is exactly 15 s from its current time.
  EXPECT_EQ(ctx.Deadline(), clock.Now() + 15s);
  cancel();
}

// Every case starts with a relayed and an old direct connection to the neighbour, and a stale
// address in the peerstore; the neighbour's streams never open, so every ping fails.
TEST(DirectConnectTest, KeepsOneWorkingConnectionAndLogsTheDial) {
  struct Case {
    const char* name;
    DirectConnectVariant variant;
    std::vector<const char*> dialled;  // connections the dial brings, oldest first
    bool dial_fails;
    std::vector<bool> open_after;  // relayed, old direct, then the dialled ones
    int successes;
  };
  // In the first case the ping fails with a relayed and two new direct connections open, so only
  // the newest is kept; it is direct and gives one success. In the second the dial brings nothing:
  // the relayed one is alone in the list, so it stays and logs none. The last two differ only in
  // the variant: the same TCP connection stays open in both, but only kDHT logs it.
  const Case cases[] = {
      {"two new direct ones: only the newest stays",
       DirectConnectVariant::kDHT,
       {"/ip4/192.0.2.10/udp/4001/quic-v1", "/ip4/192.0.2.11/udp/4001/quic-v1"},
       false,
       {false, false, false, true},
       1},
      {"the relayed one alone stays and is no success",
       DirectConnectVariant::kDHT,
       {},
       false,
       {true, false},
       0},
      {"a failed dial keeps the relayed one",
       DirectConnectVariant::kDHT,
       {},
       true,
       {true, false},
       0},
      {"mDNS counts no direct connection without UDP",
       DirectConnectVariant::kMDNS,
       {"/ip4/192.0.2.10/tcp/4001"},
       false,
       {false, false, true},
       0},
      {"DHT counts it",
       DirectConnectVariant::kDHT,
       {"/ip4/192.0.2.10/tcp/4001"},
       false,
       {false, false, true},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger::testing::ScopedCapture logs;
    base::ManualClock clock;
    testing::ScriptedHost h;
    const ::p2p::peer::ID p = ::p2p::peer::testing::NewNodeKey().id;
    // The order matters: open_after lists these two first, and the script below takes conns[1] as
    // the old direct one.
    std::vector<std::shared_ptr<testing::FakeConn>> conns = {h.Net().AddConn(p, kRelayed, kT0),
                                                             h.Net().AddConn(p, kOldDirect, kT0)};
    const std::vector<Multiaddr> stale = {*Multiaddr::Parse("/ip4/192.0.2.99/udp/1/quic-v1")};
    // A permanent address does not run out by itself, so only the clearing can have removed it
    // when the dial runs.
    h.Peerstore()->AddAddrs(p, stale, ::p2p::peerstore::kPermanentAddrTTL);
    const std::vector<Multiaddr> found = {*Multiaddr::Parse("/ip4/192.0.2.10/udp/4001/quic-v1")};
    // Runs during the dial, after the clearing and before the pings. It adds to conns by
    // reference, so the checks after the call cover the new connections as well.
    h.Net().ScriptDial([&](const base::Context&) -> base::Result<void> {
      // By now the stale address is gone and the direct connection closed.
      EXPECT_EQ(h.Peerstore()->Addrs(p), found);
      EXPECT_TRUE(conns[1]->IsClosed());
      if (c.dial_fails) return std::unexpected(base::Error("no good addresses"));
      for (size_t i = 0; i < c.dialled.size(); ++i) {
        // Minute i + 1 makes each one newer than the two from kT0 and than the one before it, so
        // the last is the newest.
        conns.push_back(h.Net().AddConn(p, c.dialled[i], kT0 + std::chrono::minutes(i + 1)));
      }
      return {};
    });
    DialStateLog log(kDHTDialFn);
    bool dialled = false;
    // DirectConnect waits on the manual clock in its pauses and ping deadlines, so the clock has
    // to be moved while it runs.
    ASSERT_TRUE(testing::RunDriven(clock, [&] {
      dialled = DirectConnect(base::Background(), h, p, found, log, c.variant, clock);
    }));
    EXPECT_EQ(dialled, !c.dial_fails);
    EXPECT_EQ(h.Net().Dials(), 1);
    // The loop below indexes open_after by conns, so the sizes must match first: 2 from the start
    // plus those dialled.
    ASSERT_EQ(conns.size(), c.open_after.size());
    for (size_t i = 0; i < conns.size(); ++i) {
      EXPECT_EQ(!conns[i]->IsClosed(), c.open_after[i]) << conns[i]->RemoteMultiaddr().String();
    }
    EXPECT_EQ(logs.Count({"DialPeer connected successfully"}), c.successes);
    EXPECT_EQ(logs.Count({"DialPeer failed", "error=no good addresses"}), c.dial_fails ? 1 : 0);
  }
}

TEST(DirectConnectTest, ReachedDirectlyOverUDPClosesTheRelayedConnections) {
  struct Case {
    const char* name;
    const char* direct;  // nullptr: none
    bool reached;
  };
  const Case cases[] = {
      {"direct over UDP", "/ip4/192.0.2.20/udp/4001/quic-v1", true},
      {"direct over TCP only", "/ip4/192.0.2.20/tcp/4001", false},
      {"relayed only", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedHost h;
    const ::p2p::peer::ID p = ::p2p::peer::testing::NewNodeKey().id;
    auto relayed = h.Net().AddConn(p, kRelayed, kT0);
    if (c.direct != nullptr) (void)h.Net().AddConn(p, c.direct, kT0);
    EXPECT_EQ(ReachedDirectly(h, p), c.reached);
    EXPECT_EQ(relayed->IsClosed(), c.reached);
  }
}

// Both ends of two crossed dials keep the same connection: the one opened by the smaller peer
// ID, the oldest of those; the rest of the direct ones close, a relayed one stays.
TEST(KeepOneDirectConnTest, BothEndsKeepTheConnectionTheSmallerIdOpened) {
  using ::p2p::network::Direction;
  const base::WallTime t0 = base::WallTime(std::chrono::hours(24 * 20000));
  struct Conn {
    Direction direction;  // as this node sees it
    int opened_min;
    bool kept;
  };
  struct Case {
    const char* name;
    bool self_smaller;
    std::vector<Conn> conns;
  };
  // In the third case outbound is wanted: the outbound ones rank (false, 2) and (false, 1), the
  // inbound one (true, 0), so the one from minute 1 stays though the inbound one is older. In the
  // fourth no direction matches, both rank true, and the time alone decides: minute 1 comes before
  // 2.
  const Case cases[] = {
      {"this node is the smaller: its own dial stays",
       true,
       {{Direction::DirInbound, 0, false}, {Direction::DirOutbound, 1, true}}},
      {"the peer is the smaller: the peer's dial stays",
       false,
       {{Direction::DirInbound, 1, true}, {Direction::DirOutbound, 0, false}}},
      {"two of the smaller one's dials: the oldest stays",
       true,
       {{Direction::DirOutbound, 2, false},
        {Direction::DirOutbound, 1, true},
        {Direction::DirInbound, 0, false}}},
      {"none of the smaller one's: the oldest of the others",
       true,
       {{Direction::DirInbound, 2, false}, {Direction::DirInbound, 1, true}}},
      {"a single connection stays", false, {{Direction::DirOutbound, 0, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Which end has the smaller ID sets the wanted direction, so new peer IDs are drawn until one
    // falls on the side of the host's ID that the case asks for.
    testing::ScriptedHost h;
    ::p2p::peer::ID p = ::p2p::peer::testing::NewNodeKey().id;
    while ((h.ID() < p) != c.self_smaller) p = ::p2p::peer::testing::NewNodeKey().id;
    // With this one the single-connection case has two in all; were it counted as direct, one of
    // the two would close.
    auto relayed = h.Net().AddConn(p, "/ip4/192.0.2.50/udp/4001/quic-v1/p2p-circuit", t0);
    std::vector<std::shared_ptr<::p2p::connmgr::testing::FakeConn>> conns;
    for (const Conn& conn : c.conns) {
      // All share one address, so only direction and opening time can tell them apart.
      conns.push_back(h.Net().AddConn(p, "/ip4/192.0.2.10/udp/4001/quic-v1",
                                      t0 + std::chrono::minutes(conn.opened_min), conn.direction));
    }
    KeepOneDirectConn(h, p);
    for (size_t i = 0; i < conns.size(); ++i) {
      EXPECT_EQ(!conns[i]->IsClosed(), c.conns[i].kept) << "connection " << i;
    }
    EXPECT_FALSE(relayed->IsClosed());
  }
}

}  // namespace
}  // namespace zerla::p2p
