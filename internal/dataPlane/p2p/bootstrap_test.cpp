#include "internal/dataPlane/p2p/bootstrap.h"

#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/dataPlane/p2p/peer_lists.h"
#include "internal/dataPlane/p2p/testing/scripted_host.h"
#include "internal/logger/testing/scoped_capture.h"
#include "p2p-stack/core/peer/testing/node_key.h"

namespace zerla::p2p {
namespace {

using base::testing::Eventually;
using namespace std::chrono_literals;

::p2p::peer::AddrInfo Peer(const char* addr) {
  return {.ID = ::p2p::peer::testing::NewNodeKey().id,
          .Addrs = {*::p2p::multiaddr::Multiaddr::Parse(addr)}};
}

std::string Text(const ::p2p::peer::AddrInfo& p) {
  return p.Addrs[0].String() + "/p2p/" + p.ID.String();
}

// Three bootstrap peers: one already connected, one that comes up in the fourth round, one that
// never answers. The last one's attempts show where the rounds are: a round starts only once
// every task of the one before has ended.
TEST(BootstrapTest, LogsEachPeersChangesOnceAndLeavesConnectedPeersAlone) {
  logger::testing::ScopedCapture logs;
  base::ManualClock clock;
  testing::ScriptedHost h;
  const auto connected = Peer("/ip4/192.0.2.1/udp/4001/quic-v1");
  const auto late = Peer("/ip4/192.0.2.2/udp/4001/quic-v1");
  const auto dead = Peer("/ip4/192.0.2.3/udp/4001/quic-v1");
  h.Net().SetConnectedness(connected.ID, ::p2p::network::Connectedness::Connected);
  std::atomic<bool> late_up = false;
  h.ScriptConnect([&](const ::p2p::peer::AddrInfo& p) -> base::Result<void> {
    if (p.ID == late.ID && late_up) {
      h.Net().SetConnectedness(late.ID, ::p2p::network::Connectedness::Connected);
      return {};
    }
    return std::unexpected(base::Error("no route"));
  });
  const std::vector<std::string> before = BootstrapPeers().Get();
  base::ScopeExit restore([&] { BootstrapPeers().Set(before); });
  // A text without its peer is skipped.
  BootstrapPeers().Set(
      {Text(connected), Text(late), "/ip4/192.0.2.4/udp/4001/quic-v1", Text(dead)});
  const std::string late_short = "peer_id=" + forwarding::ShortPeer(late.ID);
  const std::string dead_short = "peer_id=" + forwarding::ShortPeer(dead.ID);
  {
    base::Task loop([&](const base::Context& ctx) { ConnectToBootstrapNodes(ctx, h, clock); });
    for (int round = 1; round <= 6; ++round) {
      SCOPED_TRACE(round);
      if (round == 4) late_up = true;
      if (round > 1) {
        ASSERT_TRUE(clock.AwaitTimers(1, 5s));
        clock.Advance(kBootstrapRound);
      }
      // Both tasks of the round have dialled before the late peer's state changes.
      ASSERT_TRUE(Eventually([&] {
        return h.Connects(dead.ID) == round && h.Connects(late.ID) == std::min(round, 4);
      }));
    }
    ASSERT_TRUE(Eventually([&] { return h.Connects(dead.ID) == 6; }));
  }
  EXPECT_EQ(h.Connects(connected.ID), 0) << "a connected peer is never dialled";
  EXPECT_EQ(h.Connects(late.ID), 4) << "dialled until it came up, then left alone";
  EXPECT_EQ(logs.Count({"DialPeer connected successfully",
                        "peer_id=" + forwarding::ShortPeer(connected.ID)}),
            1);
  EXPECT_EQ(logs.Count({"DialPeer failed", late_short, "error=no route"}), 1);
  EXPECT_EQ(logs.Count({"DialPeer connected successfully", late_short}), 1);
  EXPECT_EQ(logs.Count({"DialPeer failed", dead_short}), 1);
  EXPECT_EQ(logs.Count({"fn=connect_to_bootstrap_nodes", "Exiting connect to bootstrap nodes"}), 1);
}

}  // namespace
}  // namespace zerla::p2p
