/*
 * Checks SetNode, SetRouteSubnetToExit and GetNode by what they leave behind: the recorded events,
 * the recorded portal calls, the stored configuration and the live plane. The fixture stores one
 * base configuration, and RunLive gives the plane the same values, so that a test changes a copy
 * and sees only the effect of its own difference. Events are compared as whole ordered lists,
 * which makes order and repetition part of the expectation. Tables of cases put the stored and
 * live state back at the start of a round where an earlier round could have changed it.
 */
#include "internal/dataPlane/dataPlane/node_management.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/dataPlane/cfg/own_cfg.h"
#include "internal/dataPlane/cfg/peers.h"
#include "internal/dataPlane/cfg/rules.h"
#include "internal/dataPlane/cfg/single_values.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/dataPlane/dataPlane/testing/management_fixture.h"

namespace zerla::dataPlane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The event expected when traffic to an exit is turned off, with the payload RouteToExitOff
// builds. The keys stand in alphabetical order because nlohmann::json sorts them, and the subnet
// is the LAN of `live_`.
constexpr const char* kOff =
    R"(EventRouteToExitNode {"action":"disable","dns":"","masqueradeSubnet":["192.168.1.0/24"],"routeToExit":""})";

class NodeManagementTest : public testing::ManagementFixture {
 protected:
  void SetUp() override {
    ManagementFixture::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so without this test the
    // set-up would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    live_ = {.IpAddr = "10.0.0.1/24", .LAN = {"192.168.1.0/24"}, .DNS = "1.1.1.1"};
    ASSERT_TRUE(cfg::UpdateCfg(live_).has_value());
    ASSERT_TRUE(cfg::UpdateSecureOptionCfg({.DisableDHT = true}).has_value());
  }
  // A running plane whose live values are those of `live_`.
  void RunLive() {
    // The plane keeps these values in fields of their own beside its configuration. Each must
    // match `live_`, or a save that changes nothing would look like a change and send events.
    Running(live_.IpAddr);
    dp_->ExitNode = live_.ExitNode;
    dp_->RouteToExit.store(std::make_shared<const std::string>(live_.RouteToExit));
    dp_->DNS.store(std::make_shared<const std::string>(live_.DNS));
    dp_->MasqueradeSubnet.store(std::make_shared<const std::vector<std::string>>(live_.LAN));
    dp_->SecureOption = cfg::GetSecureOptionCfg();
  }
  // The switches are those stored at the time of the call, so a save built from this input differs
  // from the present state only in what the test alters.
  SetNodeInput Input(cfg::Node node) const {
    return {.node = std::move(node), .secure_option = cfg::GetSecureOptionCfg(), .env_rules = {}};
  }

  cfg::Node live_;
};

TEST_F(NodeManagementTest, EventsFollowWhatChanged) {
  cfg::Node new_dns = live_;
  new_dns.DNS = "9.9.9.9";
  cfg::Node exit_and_move = live_;
  exit_and_move.IpAddr = "10.0.0.7/24";
  exit_and_move.ExitNode = true;
  cfg::Node route_to_exit = live_;
  route_to_exit.RouteToExit = "10.0.0.9";
  struct Case {
    const char* name;
    cfg::Node node;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"unchanged", live_, {}},
      {"new dns alone",
       new_dns,
       {R"(EventExitNode {"enableExit":false,"ipAddr":"10.0.0.1/24"})", kOff}},
      {"exit node on with a new address",
       exit_and_move,
       {R"(EventUpdateTunAddr {"ipAddr":"10.0.0.7/24"})", kOff,
        R"(EventExitNode {"enableExit":false,"ipAddr":"10.0.0.1/24"})",
        R"(EventExitNode {"enableExit":true,"ipAddr":"10.0.0.7/24"})", kOff}},
      {"route to exit on",
       route_to_exit,
       {R"(EventExitNode {"enableExit":false,"ipAddr":"10.0.0.1/24"})",
        R"(EventExitNode {"enableExit":false,"ipAddr":"10.0.0.1/24"})", kOff,
        R"(EventRouteToExitNode {"action":"enable","dns":"1.1.1.1","masqueradeSubnet":["192.168.1.0/24"],"routeToExit":"10.0.0.9"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The round before has saved its own node, so both the stored configuration and the plane go
    // back to `live_` first.
    ASSERT_TRUE(cfg::UpdateCfg(live_).has_value());
    RunLive();
    SetNodeInput input = Input(c.node);
    // A rule is added in every round, even the unchanged one, to show that rules are stored when
    // no event is sent.
    input.env_rules = {{.Name = "r", .MatchCondition = "ssid", .ConditionValue = {"x"}}};
    auto set = SetNode(input);
    ASSERT_TRUE(set.has_value()) << set.error().Message();
    EXPECT_EQ(Calls(), c.calls);
    // Stored whatever the events, and the live configuration is the stored one.
    auto stored = cfg::GetCfg();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->IpAddr, c.node.IpAddr);
    EXPECT_EQ(stored->DNS, c.node.DNS);
    EXPECT_EQ(stored->ExitNode, c.node.ExitNode);
    EXPECT_EQ(dp_->Cfg.load()->IpAddr, c.node.IpAddr);
    EXPECT_EQ(dp_->Cfg.load()->DNS, c.node.DNS);
    EXPECT_EQ(dp_->Cfg.load()->Id, stored->Id);  // the identity stays
    EXPECT_EQ(cfg::GetEnvRules(), input.env_rules);
    // Auth is off in each of these nodes, and the save still turns the portal off once, with or
    // without events.
    EXPECT_THAT(PortalCalls(), ElementsAre("disable"));
  }
}

TEST_F(NodeManagementTest, ChecksRefuseBeforeAnyChange) {
  cfg::Node conflict = live_;
  conflict.ExitNode = true;
  conflict.RouteToExit = "10.0.0.9";
  cfg::Node no_timeout = live_;
  no_timeout.Auth = true;
  // Differs from `no_timeout` by the time-out alone, so the last case passes that check and is
  // stopped by the missing ipset.
  cfg::Node auth = no_timeout;
  auth.AuthTimeout = 60;
  struct Case {
    const char* name;
    cfg::Node node;
    bool running;
    bool ipset;
    const char* error;
  };
  // Each row breaks one rule and satisfies the others, so the message shows which check refused.
  // The stopped case uses `live_` unchanged: its tunnel address alone is the reason.
  const Case cases[] = {
      {"exit node that routes to an exit", conflict, true, true,
       "'exit_node' cannot be true while 'route_to_exit' is not empty"},
      {"stopped with a tunnel address", live_, false, true,
       "the dataplane is disabled, please enable it before proceeding with the configuration"},
      {"auth without a time-out", no_timeout, true, true, "auth_timeout must be greater than 0"},
      {"auth without ipset", auth, true, false, "ipset kernel module is not loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunLive();
    dp_->NodeStatus = c.running;
    ipset_ready_ = c.ipset;
    SetNodeInput input = Input(c.node);
    // These two harmless changes serve as markers: had a refused save stored anything, the site
    // name or the mDNS switch would show it below.
    input.node.SiteName = "changed";
    input.secure_option.DisableMDNSDiscover = true;
    auto set = SetNode(input);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().Message(), c.error);
    EXPECT_THAT(Calls(), IsEmpty());
    EXPECT_THAT(PortalCalls(), IsEmpty());
    EXPECT_EQ(cfg::GetCfg()->SiteName, "");
    EXPECT_FALSE(cfg::GetSecureOptionCfg().DisableMDNSDiscover);
  }
}

TEST_F(NodeManagementTest, StoppedPlaneWithoutAddressIsConfiguredWithoutEvents) {
  ASSERT_TRUE(cfg::UpdateCfg({}).has_value());
  // The address is emptied in the live configuration as well as in the stored one; a stopped plane
  // that has an address refuses the save, as the test above shows.
  dp_->Cfg.update([&](cfg::Cfg& c) { c.IpAddr = ""; });
  cfg::Node node = live_;
  node.Auth = true;
  node.AuthTimeout = 300;
  ASSERT_TRUE(SetNode(Input(node)).has_value());
  EXPECT_THAT(Calls(), IsEmpty());
  EXPECT_EQ(cfg::GetCfg()->IpAddr, "10.0.0.1/24");
  // The portal comes back with the stored time-out.
  EXPECT_THAT(PortalCalls(), ElementsAre("disable", "enable 300"));
}

// A portal that does not arm fails the save: answering success would show it on while LAN
// devices pass unchecked. What was stored stays stored.
TEST_F(NodeManagementTest, APortalThatDoesNotArmFailsTheSave) {
  RunLive();
  portal_enable_error_ =
      base::Error("ipset create ZERLAAGENT-DP-AUTH-IPMAC: set type not supported");
  cfg::Node node = live_;
  node.Auth = true;
  node.AuthTimeout = 60;
  auto set = SetNode(Input(node));
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Message(),
            "Failed to enable authentication function: ipset create ZERLAAGENT-DP-AUTH-IPMAC: set "
            "type not supported");
  // The old portal state is cleared before the new one is tried, so after a failed enable the last
  // call that worked is the disable.
  EXPECT_THAT(PortalCalls(), ElementsAre("disable", "enable 60"));
  EXPECT_TRUE(cfg::GetCfg()->Auth);
}

TEST_F(NodeManagementTest, SwitchesAreStoredButHolePunchingKeepsItsStoredValue) {
  RunLive();
  SetNodeInput input = Input(live_);
  // Both switches are sent as true, but only the mDNS one is taken over; the hole-punching switch
  // must read back as the false stored before.
  input.secure_option.DisableUDPHolePunch = true;
  input.secure_option.DisableMDNSDiscover = true;
  ASSERT_TRUE(SetNode(input).has_value());
  const cfg::SecureOption stored = cfg::GetSecureOptionCfg();
  EXPECT_FALSE(stored.DisableUDPHolePunch);
  EXPECT_TRUE(stored.DisableMDNSDiscover);
  // No restart: the plane is the same and still counts as running.
  EXPECT_EQ(CurrentDataPlane(), dp_);
  EXPECT_TRUE(dp_->NodeStatus);
}

TEST_F(NodeManagementTest, FailedEventStopsBeforeAnythingIsStored) {
  RunLive();
  cfg::Node node = live_;
  node.IpAddr = "10.0.0.7/24";
  node.SiteName = "changed";
  // The first event succeeds and the second is refused. Exactly two recorded calls show that
  // nothing is sent after the refusal, and the empty site name that nothing was stored.
  events_->FailAt(2, "exit node busy");
  auto set = SetNode(Input(node));
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Message(), "error: exit node busy");
  EXPECT_EQ(Calls().size(), 2u);
  EXPECT_EQ(cfg::GetCfg()->SiteName, "");
  EXPECT_THAT(PortalCalls(), IsEmpty());
}

TEST_F(NodeManagementTest, RouteSubnetToExitMatchesTheNeighbourAddressExactly) {
  struct Case {
    const char* name;
    const char* neighbour;
    bool kept;
  };
  const Case cases[] = {
      {"a longer address is no match", "10.0.0.12/24", false},
      {"the same address", "10.0.0.1/24", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cfg::UpdateCfg({.IpAddr = "10.0.0.5/24", .RouteToExit = "10.0.0.1"}));
    ASSERT_TRUE(cfg::SetupPeer2Cfg("add", {.Id = "n", .IpAddr = c.neighbour, .Status = true}));
    RunLive();
    auto set = SetRouteSubnetToExit({"172.16.0.0/16"});
    ASSERT_TRUE(set.has_value()) << set.error().Message();
    EXPECT_EQ(cfg::GetRouteSubnetToExit(), std::vector<std::string>{"172.16.0.0/16"});
    EXPECT_EQ(dp_->RouteSubnetToExitList.load()->Texts(),
              std::vector<std::string>{"172.16.0.0/16"});
    // Without a matching neighbour the stored exit is cleared and one disabling event is sent;
    // with a match neither happens. The subnet list is saved in both cases.
    EXPECT_EQ(cfg::GetCfg()->RouteToExit, c.kept ? "10.0.0.1" : "");
    EXPECT_EQ(Calls(), c.kept ? std::vector<std::string>{} : std::vector<std::string>{kOff});
    // The next round adds a neighbour with the same id, so this one has to go first.
    ASSERT_TRUE(cfg::RemovePeer2Cfg("n"));
  }
}

TEST_F(NodeManagementTest, ReadsTheStoredNodeAndNeighbours) {
  ASSERT_TRUE(
      cfg::SetupPeer2Cfg("add", {.Id = "b",
                                 .IpAddr = "10.0.0.3/24",
                                 .LAN = std::vector<std::string>{"10.8.0.0/16", "10.9.0.0/16"},
                                 .ExpireTime = "2030-01-01 00:00:00 +0000 UTC",
                                 .Status = true}));
  auto got = GetNode();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->node.IpAddr, "10.0.0.1/24");
  EXPECT_EQ(got->node.LAN, live_.LAN);
  EXPECT_EQ(got->node.DNS, "1.1.1.1");
  // The neighbour comes back as it was stored, with both subnets as separate entries and the
  // expiry time as the same text.
  ASSERT_EQ(got->neighbor.size(), 1u);
  EXPECT_EQ(got->neighbor[0].LAN, (std::vector<std::string>{"10.8.0.0/16", "10.9.0.0/16"}));
  EXPECT_EQ(got->neighbor[0].ExpireTime, "2030-01-01 00:00:00 +0000 UTC");
  EXPECT_TRUE(got->secure_option.DisableDHT);
}

}  // namespace
}  // namespace zerla::dataPlane
