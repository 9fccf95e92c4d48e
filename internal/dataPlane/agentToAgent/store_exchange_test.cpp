/*
 * Exercises StoreExchange against a host on loopback and the configuration store. The node's own
 * ID as target changes the store and the plane's live settings and raises ChangeSignal. A node
 * that cannot be reached is answered from its stored copy, and changes for it are kept with a
 * pending task. A reachable peer is asked over a stream, and its reply alone decides the result.
 * DeliverPendingTasks later sends what was stored for an absent node. TryTake consumes the signal,
 * so the order of the signal checks matters.
 */
#include "internal/dataPlane/agentToAgent/store_exchange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/eventually.h"
#include "internal/config/config.h"
#include "internal/dataPlane/agentToAgent/change_signal.h"
#include "internal/dataPlane/agentToAgent/ctl_msg.h"
#include "internal/dataPlane/agentToAgent/home_node_list.h"
#include "internal/dataPlane/agentToAgent/pending_tasks.h"
#include "internal/dataPlane/agentToAgent/testing/agent_test.h"
#include "internal/dataPlane/cfg/node_settings.h"
#include "internal/dataPlane/cfg/own_cfg.h"
#include "p2p-stack/core/peer/peer_id.h"

namespace zerla::agentToAgent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Both texts are compared whole, so a change of wording in the exchange must be made here too.
constexpr const char* kRouteRefused =
    "Route to Home Node cannot be enabled when Home Node is enabled";
constexpr const char* kHomeRefused =
    "Home Node cannot be enabled when Route to Home Node is enabled";

// The exchange of the plane's node, with the masquerade recorded and the host's bridge subnets
// given by the test.
class StoreExchangeTest : public testing::AgentTest {
 protected:
  // The base SetUp comes first because it makes plane_ and its host, which the exchange works on.
  // The signal is then drained, so that a later TryTake reports only what the test itself changed.
  void SetUp() override {
    AgentTest::SetUp();
    (void)ChangeSignal().TryTake();
    exchange_ = std::make_unique<StoreExchange>(
        *plane_, HostParts{.exit_node =
                               [this](bool enable, std::string_view address) {
                                 // fmt prints a bool as true or false, so an entry reads "true
                                 // <address>", not "on <address>" as in AgentTest::Masquerade().
                                 switches_.push_back(fmt::format("{} {}", enable, address));
                               },
                           .subnets = [this] { return bridges_; }});
  }

  // A node that was reached once and is stopped now: asking it fails at once.
  std::string StoppedNode() {
    auto peer = PeerHost();
    // The ID is read before the host is closed. The host also stays in the fixture's list, so
    // TearDown closes it once more.
    const std::string id = peer->ID().String();
    (void)peer->Close();
    return id;
  }

  // Counts the rows in the store, so it also shows that a refused or delivered change left nothing
  // behind.
  [[nodiscard]] static size_t PendingTasks() {
    return cfg::GetAgentToAgentPendingTaskList().value().size();
  }

  std::unique_ptr<StoreExchange> exchange_;
  std::vector<std::string> switches_;
  std::vector<std::string> bridges_;
};

// Walks one node through both settings: home on, route refused, home off, route on, home refused,
// route off.
TEST_F(StoreExchangeTest, ExitNodeAndRouteToExitExcludeEachOtherOnTheNodeItself) {
  const std::string own = OwnId();
  const std::string address = cfg::GetCfg().value().IpAddr;
  const RouteToExitInput route{.enable = true,
                               .exit_node = {.DeviceName = "home", .Ip = "10.99.0.7"},
                               .subnets = {"0.0.0.0/1", "128.0.0.0/1"}};

  ASSERT_TRUE(exchange_->SetExitNodeConfig(own, true).value);
  // Takes the signal of the successful change, so that the check after the refusal can only see a
  // signal raised by the refused call.
  EXPECT_TRUE(ChangeSignal().TryTake());
  auto refused = exchange_->SetRouteToExitConfig(own, route);
  EXPECT_FALSE(refused.value);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->Message(), kRouteRefused);
  // The refusal must leave all three places alone: the stored route, the live route and the
  // signal.
  EXPECT_FALSE(cfg::GetRouteToExit(own).value().enable) << "nothing changed";
  EXPECT_EQ(*plane_->RouteToExit.load(), "");
  EXPECT_FALSE(ChangeSignal().TryTake());

  // Disabling is always allowed, and then the other one may be enabled.
  ASSERT_TRUE(exchange_->SetExitNodeConfig(own, false).value);
  ASSERT_TRUE(exchange_->SetRouteToExitConfig(own, route).value);
  // One signal is taken after two changes, so this shows that at least one of them raised it, not
  // which.
  EXPECT_TRUE(ChangeSignal().TryTake());
  EXPECT_EQ(*plane_->RouteToExit.load(), "10.99.0.7");
  EXPECT_EQ(plane_->RouteSubnetToExitList.load()->Texts(), route.subnets);
  auto home = exchange_->SetExitNodeConfig(own, true);
  EXPECT_FALSE(home.value);
  ASSERT_TRUE(home.error);
  EXPECT_EQ(home.error->Message(), kHomeRefused);
  EXPECT_FALSE(cfg::GetExitNode(own).value());

  // Disabled, the route's live settings still follow the input.
  RouteToExitInput off = route;
  off.enable = false;
  // The address differs from the enabled route's, so the live value can only have come from this
  // disabling call.
  off.exit_node.Ip = "10.99.0.8";
  ASSERT_TRUE(exchange_->SetRouteToExitConfig(own, off).value);
  EXPECT_EQ(*plane_->RouteToExit.load(), "10.99.0.8");
  EXPECT_FALSE(cfg::GetRouteToExit(own).value().enable);
  // Only two switches are recorded although SetExitNodeConfig ran three times: the refused enable
  // must not reach the host's masquerade.
  EXPECT_THAT(switches_, ElementsAre("true " + address, "false " + address));
}

// An unreachable target is no error for the caller: the change is stored under the target's ID and
// the node is marked pending.
TEST_F(StoreExchangeTest, ChangesForAStoppedNodeAreStoredWithOnePendingTask) {
  const std::string away = StoppedNode();
  // The device is known beforehand, because a rename carries only a name and the test needs an OS
  // that could be lost.
  ASSERT_TRUE(cfg::SaveDeviceInfo("old", "OpenWrt", away));
  auto mode = exchange_->SetExitNodeConfig(away, true);
  EXPECT_TRUE(mode.value);
  EXPECT_FALSE(mode.error);
  EXPECT_TRUE(cfg::GetExitNode(away).value());
  EXPECT_EQ(PendingTasks(), 1u);

  // Second and third change for the same node. Pending tasks are kept per node, not per change, so
  // the count stays at 1 after three changes.
  EXPECT_TRUE(
      exchange_->SetLANSubnetSharingConfig(away, true, {{.Subnet = "192.168.7.0/24"}}).value);
  EXPECT_TRUE(exchange_->RenameConfig(away, "new").value);
  EXPECT_EQ(PendingTasks(), 1u) << "the node is pending once";
  EXPECT_EQ(cfg::GetDeviceInfo(away), (cfg::DeviceInfo{.DeviceName = "new", .OS = "OpenWrt"}))
      << "the stored OS stays";
  EXPECT_FALSE(ChangeSignal().TryTake()) << "no own setting changed";
  EXPECT_THAT(switches_, IsEmpty());
}

// A read that cannot reach its target falls back to the store and still reports status true with
// no error.
TEST_F(StoreExchangeTest, ReadsOfAStoppedNodeAnswerTheStoredCopy) {
  const std::string away = StoppedNode();
  ASSERT_TRUE(cfg::SaveExitNode(true, away));
  ASSERT_TRUE(cfg::SaveRouteToExit(true, "home", "10.99.0.7", {"0.0.0.0/0"}, away));
  auto mode = exchange_->GetExitNodeConfig(away);
  EXPECT_FALSE(mode.error);
  EXPECT_EQ(mode.value, (ExitNodeModeOutput{.enable = true, .status = true}));
  auto route = exchange_->GetRouteToExitConfig(away);
  EXPECT_EQ(route.value.exit_node.Ip, "10.99.0.7");
  EXPECT_TRUE(route.value.status);

  // Never heard of, and not reachable either.
  const std::string unknown = testing::LoopbackHost()->ID().String();
  EXPECT_EQ(exchange_->GetExitNodeConfig(unknown).value,
            (ExitNodeModeOutput{.enable = false, .status = true}));
  auto lan = exchange_->GetLANSubnetSharingConfig(unknown);
  EXPECT_EQ(lan.value, (LANSubnetSharingOutput{.status = true}));
}

// The target is decoded before the store is touched; otherwise rows would be left under an ID that
// can never be reached.
TEST_F(StoreExchangeTest, ATargetThatIsNoPeerIdIsRefusedBeforeAnythingIsStored) {
  const std::string bad = "not-a-peer-id";
  // The expected text is taken from the decoder itself, so the test demands that its error is
  // passed on unchanged without fixing its wording.
  const std::string decoder = p2p::peer::Decode(bad).error().Message();
  // All five calls run while the list is built, so the store checks at the end cover the four
  // setters together.
  std::vector<std::optional<base::Error>> errors = {
      exchange_->SetExitNodeConfig(bad, true).error,
      exchange_->SetLANSubnetSharingConfig(bad, true, {}).error,
      exchange_->SetRouteToExitConfig(bad, {.enable = true}).error,
      exchange_->RenameConfig(bad, "x").error,
      exchange_->GetExitNodeConfig(bad).error,
  };
  for (const auto& error : errors) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Message(), decoder);
  }
  EXPECT_EQ(PendingTasks(), 0u);
  EXPECT_THAT(cfg::ExitNodeList().value(), IsEmpty());
  EXPECT_THAT(cfg::GetDeviceInfoList().value(), IsEmpty());
}

TEST_F(StoreExchangeTest, WithoutANodeEveryOperationFailsWithItsText) {
  // The local pointer keeps the host alive while the plane has none. The ID is read from it as
  // well, since OwnId() would dereference the plane's null Host.
  auto host = std::exchange(plane_->Host, nullptr);
  const std::string p = host->ID().String();
  struct Case {
    std::optional<base::Error> error;
    std::string text;
  };
  // The operations run here, while Host is null; the loop below only compares texts. For a read of
  // the exit node the whole message is "node is nil, cannot get exit node config from peer <id>".
  const Case cases[] = {
      {exchange_->GetExitNodeConfig(p).error, "get exit node config from peer"},
      {exchange_->SetExitNodeConfig(p, true).error, "set exit node config to peer"},
      {exchange_->GetLANSubnetSharingConfig(p).error, "get LAN subnet sharing config from peer"},
      {exchange_->SetLANSubnetSharingConfig(p, true, {}).error,
       "set LAN subnet sharing config to peer"},
      {exchange_->GetRouteToExitConfig(p).error, "get route to exit config from peer"},
      {exchange_->SetRouteToExitConfig(p, {}).error, "set route to exit config to peer"},
      {exchange_->RenameConfig(p, "x").error, "rename config to peer"},
      {exchange_->GetAgentToAgentInfo(p).error(), "get agent to agent info from peer"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.error);
    EXPECT_EQ(c.error->Message(), fmt::format("node is nil, cannot {} {}", c.text, p));
  }
  // Put back so that TearDown finds the host and closes it.
  plane_->Host = host;
}

// One peer gives a different kind of reply for each request type: wrong type, error text, valid
// data, and data that cannot be decoded.
TEST_F(StoreExchangeTest, RepliesAreCheckedForTypeAndError) {
  auto peer = AnsweringPeer([](const std::string& request) -> std::string {
    const std::string type = DecodeCtlMsg(base::AsSpan(request)).value().ctl_type;
    if (type == kGetExitNodeConfig) {  // typed as the request, not as its reply
      return EncodeCtlMsg({.ctl_type = type, .data = EncodeRecord(ExitNodeModeOutput{})});
    }
    if (type == kSetExitNodeConfig) {
      return EncodeCtlMsg({.ctl_type = ResponseType(type),
                           .data = EncodeRecord(Output{.status = false}),
                           .error = kHomeRefused});
    }
    if (type == kGetRouteToExitConfig) {
      return EncodeCtlMsg({.ctl_type = ResponseType(type),
                           .data = EncodeRecord(RouteToExitOutput{.enable = true})});
    }
    // The type is right here, so the failure can only come from the data. In this test only the
    // LAN sharing request gets this far.
    return EncodeCtlMsg({.ctl_type = ResponseType(type), .data = base::Bytes{'['}});
  });
  const std::string target = peer->ID().String();

  auto wrong_type = exchange_->GetExitNodeConfig(target);
  ASSERT_TRUE(wrong_type.error);
  EXPECT_EQ(wrong_type.error->Message(), "unexpected response type");

  auto refused = exchange_->SetExitNodeConfig(target, true);
  EXPECT_FALSE(refused.value);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->Message(), kHomeRefused) << "the target's text, unchanged";

  auto route = exchange_->GetRouteToExitConfig(target);
  EXPECT_FALSE(route.error);
  // The peer set only enable in its reply, yet the result must carry status true: a reply without
  // an error counts as success.
  EXPECT_EQ(route.value, (RouteToExitOutput{.enable = true, .status = true}));

  EXPECT_TRUE(exchange_->GetLANSubnetSharingConfig(target).error) << "data that does not decode";
  // A refusal is still an answer. Storing it as pending would repeat a change that the target has
  // already turned down.
  EXPECT_EQ(PendingTasks(), 0u) << "a reachable node stores nothing";
  EXPECT_FALSE(cfg::GetExitNode(target).value());
}

// Delivery means that a reply was read, not that the change was accepted. The task is dropped
// after four replies, and it stays when the node cannot be reached.
TEST_F(StoreExchangeTest, PendingTasksAreDeliveredInOrderAndDroppedOnceAllFourWere) {
  // Refuses everything: a reply read is a delivery all the same.
  auto peer = AnsweringPeer([](const std::string& request) {
    const std::string type = DecodeCtlMsg(base::AsSpan(request)).value().ctl_type;
    return EncodeCtlMsg(
        {.ctl_type = ResponseType(type), .data = EncodeRecord(Output{}), .error = "refused"});
  });
  const std::string back = peer->ID().String();
  const std::string away = StoppedNode();
  // Both nodes get the same records and a pending task, so only their reachability can explain the
  // different outcomes.
  for (const std::string& id : {back, away}) {
    ASSERT_TRUE(cfg::SaveRouteToExit(true, "home", "10.99.0.7", {"0.0.0.0/0"}, id));
    ASSERT_TRUE(cfg::SaveDeviceInfo("r5", "Linux", id));
    cfg::SaveAgentToAgentPendingTask(id);
  }
  const Node node{.host = *plane_->Host, .clock = clock_};
  DeliverPendingTasks(node);

  std::vector<std::string> types;
  // Only the answering peer records requests, so the list holds its four and nothing meant for the
  // stopped node.
  for (const std::string& request : Requests()) {
    types.push_back(DecodeCtlMsg(base::AsSpan(request)).value().ctl_type);
  }
  EXPECT_THAT(types, ElementsAre("SetRouteToExitConfig", "SetExitNodeConfig",
                                 "SetLANSubnetSharingConfig", "RenameConfig"));
  // The last request is the rename, and its name must come from the stored device record, "r5".
  EXPECT_EQ(DecodeRecord<RenameInput>(DecodeCtlMsg(base::AsSpan(Requests().back())).value().data)
                .value()
                .device_name,
            "r5");
  EXPECT_THAT(cfg::GetAgentToAgentPendingTaskList().value(),
              ElementsAre(::testing::Field(&cfg::PendingTaskDB::Id, away)))
      << "the stopped node's task waits";
  EXPECT_EQ(
      LogLines(fmt::format(
                   "Pending tasks for agent to agent with peer {} have been processed successfully",
                   back))
          .size(),
      1u);
  EXPECT_EQ(LogLines("answered the pending").size(), 4u) << "each refusal is logged";
  // For the stopped node only the first of the four operations, the route, is looked up in the
  // log.
  EXPECT_EQ(
      LogLines("Failed to process pending task for route to exit config to peer " + away).size(),
      1u);
}

// The loop waits one full interval before its first look, checked on the manual clock without real
// waiting.
TEST_F(StoreExchangeTest, ThePendingTaskLoopFirstLooksAfterTenSeconds) {
  {
    base::Task loop([&](const base::Context& ctx) {
      RunPendingTasks({.host = *plane_->Host, .clock = clock_}, ctx);
    });
    // The clock may move only once the loop has set its timer. Moved earlier, the 10 seconds would
    // be counted from a later start and the checks below would miss the tick.
    ASSERT_TRUE(clock_.AwaitTimers(1, base::seconds(10)));
    clock_.Advance(base::seconds(9));
    EXPECT_THAT(LogLines("Checking pending tasks for agent to agent"), IsEmpty());
    // 9 + 1 = 10 seconds, so the timer fires now. The loop logs on its own thread, hence the
    // polling.
    clock_.Advance(base::seconds(1));
    ASSERT_TRUE(base::testing::Eventually(
        [&] { return LogLines("Checking pending tasks for agent to agent").size() == 1; }));
  }
  // Leaving the block destroys the task, which ends its context and waits for it, so the exit line
  // is already in the log.
  EXPECT_EQ(LogLines("Pending task handler for agent to agent exited").size(), 1u);
}

TEST_F(StoreExchangeTest, TheOwnLANSharingListsTheHostsSubnetsNow) {
  bridges_ = {"192.168.1.0/24", "10.10.0.0/16"};
  ASSERT_TRUE(cfg::SaveLANSubnetSharing(
      true,
      {{.Subnet = "10.10.0.0/16", .Enable = true}, {.Subnet = "172.16.0.0/12", .Enable = true}},
      OwnId()));
  auto lan = exchange_->GetLANSubnetSharingConfig(OwnId());
  EXPECT_FALSE(lan.error);
  EXPECT_EQ(lan.value,
            (LANSubnetSharingOutput{.enable = true,
                                    .list = {{.Subnet = "192.168.1.0/24", .Enable = false},
                                             {.Subnet = "10.10.0.0/16", .Enable = true}},
                                    .status = true}));
}

// The stored exit node flag selects the entries, not the link: peerA is listed though offline, and
// peerB is left out though its link is direct.
TEST_F(StoreExchangeTest, TheExitNodeListShowsNeighboursWhateverTheirLinkAndItselfLast) {
  const std::string self = cfg::GetCfg().value().Id;
  ASSERT_TRUE(cfg::UpdateCfg({.IpAddr = "10.99.0.1/24"}));
  ASSERT_TRUE(cfg::SaveExitNode(true, self));
  plane_->LinkStatus.Store("peerA", {.Status = "offline", .TunnelIP = "10.99.0.5"});
  plane_->LinkStatus.Store("peerB", {.Status = "direct", .TunnelIP = "10.99.0.6"});
  ASSERT_TRUE(cfg::SaveExitNode(true, "peerA"));
  ASSERT_TRUE(cfg::SaveDeviceInfo("a", "Linux", "peerA"));
  ASSERT_TRUE(cfg::SaveExitNode(false, "peerB"));
  auto [list, status] = GetExitNodeList(plane_->LinkStatus);
  EXPECT_TRUE(status);
  EXPECT_THAT(list, ElementsAre(ExitNode{.DeviceName = "a", .Ip = "10.99.0.5"},
                                ExitNode{.DeviceName = config::RuntimeConfig().HostName,
                                         .Ip = "10.99.0.1"}));
}

// The rename writes the process-wide run-time configuration, which AgentTest::TearDown puts back.
TEST_F(StoreExchangeTest, RenamingItselfChangesTheHostNameThatItsInfoCarries) {
  ASSERT_TRUE(exchange_->RenameConfig(OwnId(), "r9").value);
  EXPECT_TRUE(ChangeSignal().TryTake());
  EXPECT_EQ(config::RuntimeConfig().HostName, "r9");
  auto info = exchange_->GetAgentToAgentInfo(OwnId());
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->id, OwnId());
  EXPECT_EQ(info->device_info.DeviceName, "r9");
  // A name with a line break is refused, even for the node itself.
  EXPECT_FALSE(exchange_->RenameConfig(OwnId(), "r9\n").value);

  // Asking for another node's info succeeds with an empty record, so a caller cannot take success
  // as proof that the info is filled.
  auto other = exchange_->GetAgentToAgentInfo(StoppedNode());
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, AgentToAgentInfo{}) << "only the node's own info is built";
}

}  // namespace
}  // namespace zerla::agentToAgent
