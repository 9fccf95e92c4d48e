// The module over the real exchange: what a neighbour asks changes the node's own settings, and
// the node's own info goes out again right after.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/eventually.h"
#include "internal/config/config.h"
#include "internal/dataPlane/agentToAgent/change_signal.h"
#include "internal/dataPlane/agentToAgent/ctl_msg.h"
#include "internal/dataPlane/agentToAgent/run.h"
#include "internal/dataPlane/agentToAgent/store_exchange.h"
#include "internal/dataPlane/agentToAgent/testing/agent_test.h"
#include "internal/dataPlane/cfg/node_settings.h"

namespace zerla::agentToAgent {
namespace {

// Runs the module on a plane with one directly linked neighbour. The neighbour's stream handler
// collects the infos the node sends, and Ask sends requests the other way, so a test sees both the
// replies and the broadcasts that follow.
class ModuleTest : public testing::AgentTest {
 protected:
  void SetUp() override {
    // The change signal is emptied before the module starts, so that a change posted earlier does
    // not cause a broadcast of its own.
    AgentTest::SetUp();
    (void)ChangeSignal().TryTake();
    // The exchange gets the same exit node as the module's parts, so Masquerade() shows what
    // either of them applied. It must be taken from `parts` before these are moved into
    // StartModule.
    ModuleParts parts = Parts();
    parts.exchange = StoreExchanges(
        {.exit_node = parts.exit_node, .subnets = [] { return std::vector<std::string>(); }});
    neighbour_ = PeerHost();
    Join(*neighbour_, forwarding::kLinkDirect);
    neighbour_->SetStreamHandler(
        std::string(kProtocol), [this](std::shared_ptr<p2p::network::Stream> s) {
          auto msg = DecodeCtlMsg(ReadMessage({.host = *plane_->Host}, s).bytes);
          if (msg) {
            if (auto info = DecodeRecord<AgentToAgentInfo>(msg->data)) {
              std::lock_guard lock(mu_);
              infos_.push_back(*info);
            }
          }
          (void)s->Close();
        });
    // Stored before the module starts, so that the first info already carries the mode and the
    // masquerade comes up with it.
    ASSERT_TRUE(cfg::SaveExitNode(true, OwnId()));
    StartModule(std::move(parts));
  }

  // Returns a copy made under the lock, since the stream handler may append while the test looks
  // at the list.
  std::vector<AgentToAgentInfo> Infos() {
    std::lock_guard lock(mu_);
    return infos_;
  }

  // The neighbour's request to the node and the reply's `status` and `error`.
  std::pair<bool, std::string> Ask(std::string_view type, const nlohmann::json& payload) {
    const std::string text = payload.dump();
    auto bytes = sendCtlMsgWithResponse({.host = *neighbour_}, type,
                                        base::Bytes(text.begin(), text.end()), OwnId());
    EXPECT_TRUE(bytes.has_value()) << bytes.error().Message();
    // EXPECT_TRUE does not leave the function, so this return keeps a failed result from being
    // dereferenced below.
    if (!bytes) return {false, ""};
    auto reply = DecodeCtlMsg(*bytes).value();
    return {DecodeRecord<Output>(reply.data).value().status, reply.error};
  }

  std::shared_ptr<p2p::host::Host> neighbour_;
  base::Mutex mu_;
  std::vector<AgentToAgentInfo> infos_;
};

TEST_F(ModuleTest, ANeighbourChangesTheNodesOwnSettingsAndHearsTheNewState) {
  // Waits for the first info, as indexing the list before it arrives would read an empty vector.
  ASSERT_TRUE(base::testing::Eventually([&] { return Infos().size() == 1; }));
  const AgentToAgentInfo first = Infos()[0];
  EXPECT_EQ(first.id, OwnId());
  EXPECT_EQ(first.device_info.DeviceName, config::RuntimeConfig().HostName);
  EXPECT_TRUE(first.exit_node_mode.enable);
  EXPECT_THAT(Masquerade(), ::testing::ElementsAre("on 10.99.0.1/24"));

  // The node is an exit node: its route to exit is refused, and nothing changes.
  const nlohmann::json route = {{"enable", true},
                                {"exit_node", {{"device_name", "home"}, {"ip", "10.99.0.7"}}},
                                {"subnets", {"0.0.0.0/0"}}};
  // A refusal is still a complete exchange: the reply arrives with a false status and the reason
  // in `error`.
  EXPECT_EQ(Ask(kSetRouteToExitConfig, route),
            std::make_pair(false, std::string("Route to Home Node cannot be enabled when Home "
                                              "Node is enabled")));
  EXPECT_FALSE(cfg::GetRouteToExit(OwnId()).value().enable);

  // Turning the exit node off first is what lets the same route payload through on the next
  // request.
  EXPECT_EQ(Ask(kSetExitNodeConfig, {{"enable", false}}), std::make_pair(true, std::string()));
  EXPECT_EQ(Ask(kSetRouteToExitConfig, route), std::make_pair(true, std::string()));
  // An accepted route must show in two places: live in the plane and in the stored settings.
  EXPECT_EQ(*plane_->RouteToExit.load(), "10.99.0.7");
  EXPECT_TRUE(cfg::GetRouteToExit(OwnId()).value().enable);

  // Each accepted change posts the signal; the broadcasts after them carry the new state.
  ASSERT_TRUE(base::testing::Eventually([&] {
    // One snapshot serves both the empty check and back(). An info sent between the two changes
    // may still have the route off, so the wait is for the route and not for a number of infos.
    const auto infos = Infos();
    return !infos.empty() && infos.back().route_to_exit.enable;
  }));
  // The exit node was turned off before the route was accepted, so an info that shows the route
  // must show this too.
  EXPECT_FALSE(Infos().back().exit_node_mode.enable);
  EXPECT_EQ(Infos().back().route_to_exit.exit_node.Ip, "10.99.0.7");
}

}  // namespace
}  // namespace zerla::agentToAgent
