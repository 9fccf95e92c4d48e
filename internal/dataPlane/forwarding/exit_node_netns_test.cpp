/*
 * Checks the exit-node rule first as text and then in a real nat chain, inside a fresh network
 * namespace so that the host's own tables stay out of it.
 */
#include "internal/dataPlane/forwarding/exit_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/netlink/testing/netns_thread.h"
#include "internal/dataPlane/agentToAgent/exit_node.h"
#include "internal/firewallMgmt/testing/host_filter.h"

namespace zerla::forwarding {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace zerla::firewallMgmt::testing;

TEST(ExitNodeRuleTest, BuiltFromTheTunnelNetworkOnly) {
  // The host bits are cleared. A missing prefix length or trailing text gives no rule, so extra
  // iptables arguments cannot ride in on an address.
  EXPECT_EQ(ExitNodeRule("10.99.0.1/24"), "-s 10.99.0.0/24 ! -d 10.99.0.0/24 -j MASQUERADE");
  EXPECT_EQ(ExitNodeRule("10.99.0.1"), "");
  EXPECT_EQ(ExitNodeRule("10.99.0.1/24 -j ACCEPT"), "");
  EXPECT_EQ(ExitNodeRule(""), "");
}

// Both packages' masquerade is one: the agent-to-agent side takes the rule down here.
TEST(ExitNodeNetnsTest, MasqueradeOnceAfterTwoEnablesGoneAfterDisable) {
  auto ran = netlink::testing::RunInFreshNetns([] {
    Iptables({"-t", "nat", "-N", "ZERLAAGENT-DP-MASQ-OUT"});
    firewallMgmt::RuleEngine engine;
    ExitNode(engine, true, "10.99.0.1/24");
    // The second enable must not add a second copy; ElementsAre below accepts exactly one rule.
    ExitNode(engine, true, "10.99.0.1/24");
    // Malformed addresses build nothing and break nothing.
    ExitNode(engine, true, "10.99.0.1");
    ExitNode(engine, false, "garbage");
    EXPECT_THAT(IptablesRules("nat", "ZERLAAGENT-DP-MASQ-OUT"),
                ElementsAre("-A ZERLAAGENT-DP-MASQ-OUT -s 10.99.0.0/24 ! -d 10.99.0.0/24 -j "
                            "MASQUERADE"));
    // The removal works only if this package builds the very rule text that was added above.
    agentToAgent::ExitNode(engine, false, "10.99.0.1/24");
    EXPECT_THAT(IptablesRules("nat", "ZERLAAGENT-DP-MASQ-OUT"), IsEmpty());
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
}

}  // namespace
}  // namespace zerla::forwarding
