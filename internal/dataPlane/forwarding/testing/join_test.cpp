/*
 * Prepares a plane whose host and network are in-memory fakes, and gives the join and leave tests
 * their neighbours, stored configuration and a bounded wait for the plane's tasks. SetUp connects
 * conn_ to net_, net_ to host_ and host_ to the plane, so a peer lookup made through the plane
 * ends at conn_.
 */
#include "internal/dataPlane/forwarding/testing/join_test.h"

#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/task.h"
#include "internal/dataPlane/cfg/peers.h"
#include "p2p-stack/core/peer/testing/node_key.h"

namespace zerla::forwarding::testing {

void JoinTest::SetUp() {
  PlaneTest::SetUp();
  MakePlane();
  net_->SetConns({conn_});
  host_->net = net_;
  plane_->Host = host_;
}

cfg::PeerCfg JoinTest::Neighbour(std::string ip_addr, std::string lan) {
  return {.IpAddr = std::move(ip_addr),
          .Id = p2p::peer::testing::NewNodeKey().id.String(),
          .LAN = std::move(lan),
          .Status = true};
}

void JoinTest::Store(const cfg::PeerCfg& peer, const std::string& expire_time) {
  auto stored = cfg::SetupPeer2Cfg("add", {.Id = peer.Id,
                                           .IpAddr = peer.IpAddr,
                                           .LAN = peer.LAN,
                                           .ExpireTime = expire_time,
                                           .Status = true});
  // A failed assertion returns from this helper only; the calling test runs on unless it checks
  // for fatal failures.
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
}

bool JoinTest::TasksEnded() {
  // The wait group's Wait takes no time limit here, so it runs in a task of its own and the limit
  // is put on that task.
  base::Task wait([this](const base::Context&) { plane_->WG.Wait(); });
  if (wait.WaitFor(base::seconds(5))) return true;
  plane_->Cancel();  // so that the waiter can be joined
  return false;
}

std::string JoinTest::ExpireText(base::WallTime t) {
  // Flooring to whole seconds keeps fractional digits out of the text: 12:00:00.9 gives 12:00:00.
  return fmt::format("{:%Y-%m-%d %H:%M:%S} +0000 UTC", std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace zerla::forwarding::testing
