#include "internal/dataPlane/auth/portal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dataPlane/auth/testing/portal_node.h"
#include "internal/dataPlane/auth/testing/recording_ops.h"
#include "internal/dataPlane/cfg/peers.h"
#include "internal/dataPlane/cfg/tables.h"

namespace zerla::auth {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class PortalTest : public testing::PortalNodeTest {
 protected:
  void AddNeighbour(const std::string& id, const std::string& lan) {
    ASSERT_TRUE(cfg::SetupPeer2Cfg("add", cfg::PeerSetup{.Id = id, .LAN = lan}).has_value());
  }
  // The chain and rule operations of the last Enable, after its own Disable.
  std::vector<std::string> EnableSteps() {
    auto lines = ops_.Lines();
    auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("ipset create ZERLAAGENT-DP-AUTH-IP ");
    });
    std::vector<std::string> out;
    for (auto it = first; it != lines.end(); ++it) {
      if (it->starts_with("chain ") || it->starts_with("rule ")) out.push_back(*it);
    }
    return out;
  }

  testing::RecordingOps ops_;
};

std::vector<std::string> StepsFor(const std::string& d, const std::string& output_chain,
                                  const std::string& forward_chain) {
  const std::string sets =
      "-m set ! --match-set ZERLAAGENT-DP-AUTH-IPMAC src,src -m set ! --match-set "
      "ZERLAAGENT-DP-AUTH-IP src,src";
  const std::string established = "-o dp-tun0 -m state --state ESTABLISHED,RELATED -j ACCEPT";
  return {
      "chain add filter ZERLAAGENT-DP-AUTH-WL",
      "rule add filter ZERLAAGENT-DP-AUTH-WL --protocol udp --dport 53 --jump ACCEPT",
      "rule add filter ZERLAAGENT-DP-AUTH-WL -p tcp " + sets + " -d " + d +
          " --jump REJECT --reject-with tcp-reset",
      "rule add filter ZERLAAGENT-DP-AUTH-WL " + sets + " -d " + d + " --jump REJECT",
      "rule insertfirst filter ZERLAAGENT-DP-AUTH-WL -d 10.99.0.1 -p tcp --dport 8080 -j ACCEPT",
      "rule insertfirst filter " + output_chain +
          " -o dp-tun0 -m set ! --match-set ZERLAAGENT-DP-AUTH-IP src,src -j ZERLAAGENT-DP-AUTH-WL",
      "rule insertfirst filter " + output_chain + " " + established,
      "rule insertfirst filter " + forward_chain + " -o dp-tun0 " + sets +
          " -j ZERLAAGENT-DP-AUTH-WL",
      "rule insertfirst filter " + forward_chain + " " + established,
      "chain add nat ZERLAAGENT-DP-AUTH-REDIRECT",
      "rule insertfirst nat ZERLAAGENT-DP-AUTH-REDIRECT " + sets + " -d " + d +
          " --protocol tcp --jump DNAT --to-destination 10.99.0.1:8080",
      "rule insertfirst nat ZERLAAGENT-DP-AUTH-REDIRECT -p tcp -d 10.99.0.1 -j RETURN",
      "rule insertfirst nat PREROUTING -j ZERLAAGENT-DP-AUTH-REDIRECT",
      "rule insertfirst nat OUTPUT -j ZERLAAGENT-DP-AUTH-REDIRECT",
  };
}

TEST_F(PortalTest, EnableBuildsTheRulesTowardEveryNeighbourAndTheTunnel) {
  AddNeighbour("peer-a", "192.168.1.0/24,192.168.2.0/24");
  AddNeighbour("peer-b", "");
  ASSERT_TRUE(Enable(300, ops_).has_value());
  EXPECT_THAT(EnableSteps(),
              ElementsAreArray(StepsFor("192.168.1.0/24,192.168.2.0/24,10.99.0.0/24",
                                        "ZERLAAGENT-DP-OUTPUT", "ZERLAAGENT-DP-FORWARD")));
  EXPECT_THAT(ops_.LinesStarting("ipset create"),
              ElementsAre("ipset create ZERLAAGENT-DP-AUTH-IPMAC hash:ip,mac timeout 300 -exist",
                          "ipset create ZERLAAGENT-DP-AUTH-IP hash:ip timeout 300 -exist"));
  EXPECT_THAT(ops_.LinesStarting("conntrack"), ElementsAre("conntrack all"));
  EXPECT_EQ(PortalTimeout(), 300u);
}

TEST_F(PortalTest, WithoutNeighboursTheDestinationIsTheTunnelAndBadSubnetsStayOut) {
  ASSERT_TRUE(Enable(0, ops_).has_value());
  EXPECT_THAT(EnableSteps(), ElementsAreArray(StepsFor("10.99.0.0/24", "ZERLAAGENT-DP-OUTPUT",
                                                       "ZERLAAGENT-DP-FORWARD")));
  EXPECT_THAT(ops_.LinesStarting("ipset create ZERLAAGENT-DP-AUTH-IP "),
              ElementsAre("ipset create ZERLAAGENT-DP-AUTH-IP hash:ip -exist"))
      << "no time-out for 0";

  // A subnet text that carries rule words must not reach a rule.
  AddNeighbour("peer-a", "0/0 -j ACCEPT");
  AddNeighbour("peer-b", "192.168.5.9/24,bogus");
  ops_.Clear();
  ASSERT_TRUE(Enable(60, ops_).has_value());
  EXPECT_THAT(EnableSteps(),
              ElementsAreArray(StepsFor("192.168.5.0/24,10.99.0.0/24", "ZERLAAGENT-DP-OUTPUT",
                                        "ZERLAAGENT-DP-FORWARD")));
}

TEST_F(PortalTest, OnFw4HostsTheJumpsGoToTheIptablesChains) {
  ops_.fw4 = true;
  ASSERT_TRUE(Enable(60, ops_).has_value());
  EXPECT_THAT(EnableSteps(), ElementsAreArray(StepsFor("10.99.0.0/24", "OUTPUT", "FORWARD")));
  ops_.Clear();
  ASSERT_TRUE(Disable(ops_).has_value());
  EXPECT_THAT(ops_.LinesStarting("rule delete filter OUTPUT"), ::testing::SizeIs(2));
}

TEST_F(PortalTest, DisableRemovesInOrderThenDestroysTheSets) {
  ASSERT_TRUE(Disable(ops_).has_value());
  const std::string sets =
      "-m set ! --match-set ZERLAAGENT-DP-AUTH-IPMAC src,src -m set ! --match-set "
      "ZERLAAGENT-DP-AUTH-IP src,src";
  EXPECT_THAT(ops_.Lines(),
              ElementsAre("ipset version", "chain clear filter ZERLAAGENT-DP-AUTH-WL",
                          "rule delete filter FORWARD -j ZERLAAGENT-DP-AUTH-WL",
                          "rule delete filter ZERLAAGENT-DP-OUTPUT -o dp-tun0 -m set ! --match-set "
                          "ZERLAAGENT-DP-AUTH-IP src,src -j ZERLAAGENT-DP-AUTH-WL",
                          "rule delete filter ZERLAAGENT-DP-OUTPUT -o dp-tun0 -m state --state "
                          "ESTABLISHED,RELATED -j ACCEPT",
                          "rule delete filter ZERLAAGENT-DP-FORWARD -o dp-tun0 " + sets +
                              " -j ZERLAAGENT-DP-AUTH-WL",
                          "rule delete filter ZERLAAGENT-DP-FORWARD -o dp-tun0 -m state --state "
                          "ESTABLISHED,RELATED -j ACCEPT",
                          "chain delete filter ZERLAAGENT-DP-AUTH-WL",
                          "chain clear nat ZERLAAGENT-DP-AUTH-REDIRECT",
                          "rule delete nat PREROUTING -j ZERLAAGENT-DP-AUTH-REDIRECT",
                          "rule delete nat OUTPUT -j ZERLAAGENT-DP-AUTH-REDIRECT",
                          "chain delete nat ZERLAAGENT-DP-AUTH-REDIRECT",
                          "destroy ZERLAAGENT-DP-AUTH-IPMAC ZERLAAGENT-DP-AUTH-IP"));
}

TEST_F(PortalTest, FailuresBeforeTheRules) {
  ops_.ipset_missing = true;
  for (auto* op :
       {+[](FilterOps& o) { return Enable(60, o); }, +[](FilterOps& o) { return Disable(o); }}) {
    auto refused = op(ops_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), "ipset kernel module is not loaded");
  }
  EXPECT_THAT(ops_.Lines(), ElementsAre("ipset version", "ipset version")) << "nothing changed";

  ops_.ipset_missing = false;
  ops_.ipset_version = "ipset v5.4, protocol version: 5";
  EXPECT_FALSE(Enable(60, ops_).has_value());

  // A set the kernel refuses: removed again, and no rule made.
  ops_.ipset_version = "ipset v7.17, protocol version: 7";
  ops_.ipset_failing = "create";
  ops_.Clear();
  EXPECT_FALSE(Enable(60, ops_).has_value());
  EXPECT_THAT(ops_.LinesStarting("rule add"), IsEmpty());
  EXPECT_THAT(ops_.LinesStarting("destroy"), ::testing::SizeIs(2));

  // No own configuration: nothing to build the rules from.
  ops_.ipset_failing.reset();
  ASSERT_TRUE(Db()->DropTable<cfg::CfgDB>().has_value());
  ops_.Clear();
  auto no_cfg = Enable(60, ops_);
  ASSERT_FALSE(no_cfg.has_value());
  EXPECT_EQ(no_cfg.error().Message(), "record not found");
  EXPECT_THAT(ops_.LinesStarting("rule add"), IsEmpty());
  EXPECT_THAT(ops_.LinesStarting("destroy"), ::testing::SizeIs(2));
}

TEST_F(PortalTest, WithoutConntrackTheRulesStayAndTheTimeoutIsNotRecorded) {
  ASSERT_TRUE(Enable(77, ops_).has_value());
  ops_.Clear();
  ops_.conntrack_error = base::Error("failed to dial conntrack: permission denied");
  auto failed = Enable(99, ops_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "failed to dial conntrack: permission denied");
  EXPECT_THAT(EnableSteps(), ::testing::SizeIs(14));
  EXPECT_EQ(PortalTimeout(), 77u);
}

}  // namespace
}  // namespace zerla::auth
