/*
 * Tests a run of the module with a clock stepped by hand and an exchange that records its calls.
 * Apart from the test of the bare change signal, a test prepares the store, the plane or listening
 * peers, starts the module and waits with Eventually for work done on other tasks. It then checks
 * the infos received, the rows left, the masquerade switches or the log lines. Timers have to be
 * armed before the clock is advanced, which is why AwaitTimers comes before each step.
 */
#include "internal/dataPlane/agentToAgent/run.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/eventually.h"
#include "internal/dataPlane/agentToAgent/change_signal.h"
#include "internal/dataPlane/agentToAgent/ctl_msg.h"
#include "internal/dataPlane/agentToAgent/testing/agent_test.h"
#include "internal/dataPlane/cfg/node_settings.h"

namespace zerla::agentToAgent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Adds listening neighbours to AgentTest and counts, per peer ID, the infos that reach them.
class RunAgentToAgentTest : public testing::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // The signal is the process's: a wake-up left by another test is not this one's.
    (void)ChangeSignal().TryTake();
  }

  // A neighbour with a link of `status` that counts the infos it receives from the plane.
  std::shared_ptr<p2p::host::Host> Listener(std::string_view status) {
    auto peer = PeerHost();
    Join(*peer, status);
    const std::string id = peer->ID().String();
    peer->SetStreamHandler(std::string(kProtocol), [this,
                                                    id](std::shared_ptr<p2p::network::Stream> s) {
      Message in = ReadMessage({.host = *plane_->Host}, s);
      auto msg = DecodeCtlMsg(in.bytes);
      // Only a message of the info type whose record also decodes is counted, so a malformed one
      // shows up as a missing info.
      if (msg && msg->ctl_type == kAgentToAgentInfo && DecodeRecord<AgentToAgentInfo>(msg->data)) {
        std::lock_guard lock(mu_);
        ++infos_[id];
      }
      (void)s->Close();
    });
    return peer;
  }
  int Infos(const p2p::host::Host& peer) {
    std::lock_guard lock(mu_);
    // The lookup yields 0 for a peer that has received nothing, which is what the offline check
    // relies on.
    return infos_[peer.ID().String()];
  }

  // Guards infos_, which the stream handlers write while the test body polls it.
  base::Mutex mu_;
  std::map<std::string, int> infos_;
};

TEST_F(RunAgentToAgentTest, BroadcastsToLinksThatAreUpAtOnceEveryTenSecondsAndOnAChange) {
  exchange_->info = AgentToAgentInfo{.id = "own", .device_info = {.DeviceName = "r1"}};
  auto direct = Listener(forwarding::kLinkDirect);
  // Reached directly, filed as relayed: the broadcast goes by the link's status (the real
  // circuit is the broadcast's namespace test).
  auto relay = Listener(forwarding::kLinkRelay);
  auto offline = Listener(forwarding::kLinkOffline);
  StartModule();
  auto both = [&](int n) {
    return base::testing::Eventually([&] { return Infos(*direct) == n && Infos(*relay) == n; });
  };
  ASSERT_TRUE(both(1)) << "at once: " << Infos(*direct) << ", " << Infos(*relay);
  // Without an armed ticker the ten seconds would pass unnoticed and no second broadcast would
  // follow.
  ASSERT_TRUE(clock_.AwaitTimers(1, base::seconds(10)));
  clock_.Advance(base::seconds(10));
  ASSERT_TRUE(both(2)) << "after 10 s: " << Infos(*direct) << ", " << Infos(*relay);
  // The clock stands still from here on, so the third info can only come from the signal.
  PostChange();
  ASSERT_TRUE(both(3)) << "on a change: " << Infos(*direct) << ", " << Infos(*relay);
  // The first two passes have finished sending by now, so an offline peer wrongly included would
  // have had its turn.
  EXPECT_EQ(Infos(*offline), 0);
  EXPECT_THAT(exchange_->Calls(), ::testing::Contains("PendingTaskHandler "));
  EXPECT_EQ(exchange_->Calls().back(), "GetAgentToAgentInfo " + OwnId());
}

TEST_F(RunAgentToAgentTest, NoInfoNoBroadcast) {
  exchange_->info = std::unexpected(base::Error("database is locked"));
  auto direct = Listener(forwarding::kLinkDirect);
  StartModule();
  // The two calls are the pending-task loop's start and the first pass's request for the info.
  // They come from different tasks, so their number is awaited and not their order.
  ASSERT_TRUE(base::testing::Eventually([&] { return exchange_->Calls().size() == 2; }));
  // Stopped before the count is read, so no pass is still under way when zero is checked.
  StopModule();
  EXPECT_EQ(Infos(*direct), 0);
}

TEST_F(RunAgentToAgentTest, OwnChangesWhileNotRunningReturnAtOnceAndLeaveOneWakeUp) {
  // No module runs here to take the signal, so two posts must collapse into one: the first TryTake
  // finds it, the second finds nothing.
  PostChange();
  PostChange();
  EXPECT_TRUE(ChangeSignal().TryTake());
  EXPECT_FALSE(ChangeSignal().TryTake());
}

TEST_F(RunAgentToAgentTest, CleansUpTheStoredRowsOfOtherNodesAndKeepsItsOwn) {
  const std::string others[] = {"12D3KooWGone1", "12D3KooWGone2"};
  // Three nodes with four settings each make twelve saves, and only the four under the own ID may
  // survive.
  for (const std::string& id : {OwnId(), others[0], others[1]}) {
    ASSERT_TRUE(cfg::SaveDeviceInfo("r", "Linux", id));
    ASSERT_TRUE(cfg::SaveExitNode(true, id));
    ASSERT_TRUE(
        cfg::SaveLANSubnetSharing(true, {{.Subnet = "192.168.9.0/24", .Enable = true}}, id));
    ASSERT_TRUE(cfg::SaveRouteToExit(true, "home", "10.99.0.7", {"0.0.0.0/0"}, id));
  }
  StartModule();
  ASSERT_TRUE(base::testing::Eventually([&] { return exchange_->Calls().size() == 2; }))
      << "the first broadcast comes after the clean-up";
  auto ids = [](const auto& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.Id);
    return out;
  };
  EXPECT_THAT(ids(cfg::GetDeviceInfoList().value()), ElementsAre(OwnId()));
  EXPECT_THAT(ids(cfg::ExitNodeList().value()), ElementsAre(OwnId()));
  EXPECT_THAT(ids(cfg::GetRouteToExitList().value()), ElementsAre(OwnId()));
  EXPECT_THAT(ids(cfg::GetLANSubnetSharingList().value()), ElementsAre(OwnId()));
  // The subnets are read separately, so a clean-up that kept the own row but lost its subnets
  // would fail here.
  EXPECT_EQ(cfg::GetLANSubnetSharing(OwnId()).value().subnets.size(), 1u);
  EXPECT_EQ(cfg::GetRouteToExit(OwnId()).value().subnets.size(), 1u);
}

TEST_F(RunAgentToAgentTest, AnExitNodeMasqueradesFromTheStartToTheEndOfTheRun) {
  ASSERT_TRUE(cfg::SaveExitNode(true, OwnId()));
  StartModule();
  // The masquerade switch and the handler registration both precede the first pass, so once its
  // call is recorded they can be checked without further waiting.
  ASSERT_TRUE(base::testing::Eventually([&] { return exchange_->Calls().size() == 2; }));
  EXPECT_THAT(Masquerade(), ElementsAre("on 10.99.0.1/24"));
  EXPECT_THAT(plane_->Host->Mux()->Protocols(), ::testing::Contains(std::string(kProtocol)));
  StopModule();
  EXPECT_THAT(Masquerade(), ElementsAre("on 10.99.0.1/24", "off 10.99.0.1/24"));
  EXPECT_EQ(LogLines("Exiting agent to agent module").size(), 1u);
}

TEST_F(RunAgentToAgentTest, WithoutATunnelAddressItOnlyWaits) {
  plane_->Cfg.update([](cfg::Cfg& c) { c.IpAddr.clear(); });
  StartModule();
  // Each round waits for the poll's timer and then steps one kAddressPoll, so round 3 ends with
  // exactly three log lines.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(clock_.AwaitTimers(1, base::seconds(10)));
    clock_.Advance(base::seconds(1));
    ASSERT_TRUE(base::testing::Eventually([&] {
      return LogLines("IP address not set yet, waiting to start agent to agent module").size() ==
             static_cast<size_t>(i);
    }));
  }
  StopModule();
  // A stop during the wait returns before the guard that switches the masquerade off exists.
  EXPECT_THAT(Masquerade(), IsEmpty()) << "the stop changes no masquerade";
  EXPECT_THAT(exchange_->Calls(), IsEmpty());
  EXPECT_THAT(plane_->Host->Mux()->Protocols(),
              ::testing::Not(::testing::Contains(std::string(kProtocol))));
  // The exit message contains this text too, so the check also shows that it was not logged.
  EXPECT_THAT(LogLines("agent to agent"),
              ::testing::Each(::testing::HasSubstr("IP address not set yet")));
}

// Through the plane's own seam: Run starts the module, and a stop waits for the whole of it.
TEST_F(RunAgentToAgentTest, ThePlanesRunStartsTheModuleAndItsStopWaitsForIt) {
  ASSERT_TRUE(cfg::SaveExitNode(true, OwnId()));
  // MakePlane puts a new plane in plane_, so the host is kept here and handed over to it.
  auto host = plane_->Host;
  forwarding::PlaneTasks tasks;
  UseAgentToAgent(tasks, Parts());
  MakePlane(tasks);
  plane_->Host = host;
  // Set before Run, since a module that found no address would wait on a clock that nobody steps
  // here.
  plane_->Cfg.update([&](cfg::Cfg& c) { c.IpAddr = std::string(testing::kTunnelAddress); });
  plane_->Run();
  ASSERT_TRUE(base::testing::Eventually([&] { return Masquerade().size() == 1; }));
  plane_->Cancel();
  plane_->WG.Wait();
  // Checked without Eventually: if WG.Wait returned before the run's guards had finished, the off
  // entry could be absent.
  EXPECT_THAT(Masquerade(), ElementsAre("on 10.99.0.1/24", "off 10.99.0.1/24"));
}

}  // namespace
}  // namespace zerla::agentToAgent
