// The link checker on two blank hosts over loopback QUIC.
#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "base/event.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "internal/dataPlane/forwarding/link_checker.h"
#include "internal/dataPlane/forwarding/link_monitor.h"
#include "internal/dataPlane/forwarding/notification.h"
#include "internal/dataPlane/forwarding/testing/plane_test.h"
#include "p2p-stack/p2p/host/blank/blank.h"
#include "p2p-stack/p2p/net/swarm/testing/loopback_swarm.h"
#include "p2p-stack/p2p/protocol/ping/ping.h"

namespace zerla::forwarding {
namespace {

using base::testing::Eventually;

class LinkCheckerLoopbackTest : public testing::PlaneTest {
 protected:
  void SetUp() override {
    PlaneTest::SetUp();
    MakePlane();
    for (auto* n : {&a_, &b_}) {
      auto s = p2p::swarm::testing::NewLoopbackSwarm();
      ASSERT_TRUE(s.has_value()) << s.error();
      *n = std::move(*s);
    }
    plane_->Host = p2p::blank::NewBlankHost(a_->swarm);
    hb_ = p2p::blank::NewBlankHost(b_->swarm);
    ASSERT_TRUE(plane_->Host && hb_);
    b_ping_ = p2p::ping::NewPingService(hb_);
    peer_ = b_->id.String();
    SetupLinkStatus(*plane_, kLinkAdd, peer_, LinkStatus{.Status = std::string(kLinkOffline)});
    plane_->PeerTable.Store("10.0.0.2", peer_);
    plane_->PeerTable.Store("192.168.5.0/24", peer_);  // a LAN subnet: not checked
  }
  void TearDown() override {
    plane_.reset();
    hb_.reset();
    a_.reset();
    b_.reset();
    PlaneTest::TearDown();
  }
  [[nodiscard]] LinkStatus Record() const { return plane_->LinkStatus.Load(peer_).value(); }
  [[nodiscard]] std::string BPort() const {
    return b_->Info().Addrs.front().ValueForProtocol(p2p::multiaddr::kUdp).value();
  }
  void Connect() { ASSERT_TRUE(plane_->Host->Connect(ctx_, b_->Info()).has_value()); }

  base::Context ctx_ = base::Background();
  std::unique_ptr<p2p::swarm::testing::LoopbackSwarm> a_, b_;
  std::shared_ptr<p2p::host::Host> hb_;
  std::shared_ptr<p2p::ping::PingService> b_ping_;
  std::string peer_;
};

TEST_F(LinkCheckerLoopbackTest, PingAndConnectionDecideDirectOrOffline) {
  std::vector<std::string> ended;
  LinkCheckerDeps deps = NodeLinkCheckerDeps(*plane_);
  deps.EndHolePunch = [&](const std::string& peer) { ended.push_back(peer); };

  std::ignore = StatusChangedChan().TryPop();
  CheckLinksOnce(*plane_, ctx_, deps);
  EXPECT_EQ(Record().Status, "offline") << "no connection yet";
  EXPECT_EQ(Record().Protocol, "unknown");
  EXPECT_TRUE(StatusChangedChan().TryPop().has_value()) << "a check signals the status change";
  auto [ended_ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  CheckLinksOnce(*plane_, ended_ctx, deps);
  EXPECT_FALSE(StatusChangedChan().TryPop().has_value()) << "a check cut short signals nothing";

  Connect();
  CheckLinksOnce(*plane_, ctx_, deps);
  EXPECT_EQ(Record().Status, "direct");
  EXPECT_EQ(Record().Protocol, "QUIC");
  EXPECT_EQ(Record().EndPoint, "127.0.0.1:" + BPort());
  EXPECT_EQ(Record().TunnelIP, "10.0.0.2");
  EXPECT_EQ(ended, std::vector<std::string>{peer_});

  plane_->LinkStatus.Update(peer_, [](LinkStatus& r) {
    r.Latency = 1;
    r.Jitter = 2;
    r.TxPerSec = 3;
    r.RxPerSec = 4;
  });
  hb_->RemoveStreamHandler(std::string(p2p::ping::kID));
  CheckLinksOnce(*plane_, ctx_, deps);
  LinkStatus offline = Record();
  EXPECT_EQ(offline.Status, "offline");
  EXPECT_EQ(offline.Protocol, "unknown");
  EXPECT_EQ(offline.EndPoint, "unknown");
  EXPECT_EQ(offline.Latency, 0);
  EXPECT_EQ(offline.Jitter, 0);
  EXPECT_EQ(offline.TxPerSec, 0);
  EXPECT_EQ(offline.RxPerSec, 0);
  EXPECT_EQ(ended.size(), 1u) << "only direct checks end a hole punch";
}

// Connects and disconnects while a check waits on a slow ping return from the swarm at once,
// and bring one more check without the 10 s ticker (the manual clock never reaches it).
TEST_F(LinkCheckerLoopbackTest, NotificationsDuringASlowCheckReturnAndWakeTheChecker) {
  std::atomic<int> pings{0};
  base::Event release;
  LinkCheckerDeps deps;
  deps.Ping = [&](const base::Context& ctx, const p2p::peer::ID&) {
    ++pings;
    std::ignore = release.Wait(ctx);
    return base::milliseconds(1);
  };
  Connect();
  {
    base::Task checker([&](const base::Context& ctx) { CheckLinkStatus(*plane_, ctx, deps); });
    ASSERT_TRUE(Eventually([&] { return pings == 1; })) << "the first check pings at once";
    {
      base::Task reconnect([&](const base::Context&) {
        ASSERT_TRUE(a_->swarm->ClosePeer(b_->id).has_value());
        Connect();
      });
      ASSERT_TRUE(reconnect.WaitFor(base::seconds(10))) << "the swarm waits for the checker";
    }
    EXPECT_EQ(pings, 1);
    release.Fire();
    ASSERT_TRUE(Eventually([&] { return pings == 2; })) << "no check after the connect";
    ASSERT_TRUE(Eventually([&] { return Record().Status == "direct"; }));
  }
  EXPECT_EQ(pings, 2) << "the notifications of one check cost one more check";
}

}  // namespace
}  // namespace zerla::forwarding
