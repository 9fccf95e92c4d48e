// The local events of the live plane, called directly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/dataPlane/cfg/node_settings.h"
#include "internal/dataPlane/cfg/traffic.h"
#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/forwarding/forwarding_rules.h"
#include "internal/dataPlane/forwarding/testing/plane_test.h"

namespace zerla::forwarding {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

// Fixture with a plane whose node ID and tunnel address are fixed, so that whole replies can be
// compared. The tests call the handlers directly and then read the plane's public state, because a
// reply of {} alone does not show what was stored.
class EventHandlerTest : public testing::PlaneTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first and the plane made next; the config update below needs
    // plane_ to exist.
    PlaneTest::SetUp();
    MakePlane();
    plane_->Cfg.update([](cfg::Cfg& c) {
      c.Id = "12D3KooWself";
      c.IpAddr = "10.99.0.1/24";
    });
  }
  // The node's own entry as the status must report it while nothing was dropped and no packet is
  // held.
  [[nodiscard]] json Self() const {
    json drops = json::object();
    // Walks the enum up to kCount, so a newly added reason is expected in the reply without a
    // change here. Reasons at zero must be listed too, not left out.
    for (size_t i = 0; i < static_cast<size_t>(DropReason::kCount); ++i) {
      drops[std::string(DropReasonName(static_cast<DropReason>(i)))] = 0;
    }
    return {{"id", "12D3KooWself"},
            {"device_name", config::RuntimeConfig().HostName},
            {"tunnel_ip", "10.99.0.1"},
            {"drops", drops},
            {"held_bytes", 0}};
  }
  // Gives "" for a reply without an error, so that a wrong success fails the caller's comparison.
  // The contains() check has to come first: operator[] on a const json object must not be used
  // with a missing key.
  [[nodiscard]] std::string Error(const json& reply) const {
    return reply.is_object() && reply.contains("error") ? reply["error"].get<std::string>() : "";
  }
};

TEST_F(EventHandlerTest, StatusWithoutLinksIsOnlyTheNodeItself) {
  // The payload is a bare string here and null below: the status handler takes no input, so
  // neither may turn into a decoding error.
  EXPECT_EQ(plane_->EventGetStatus(json("ignored")), (json{{"_self", Self()}}));
  // Without an address the key stays in the reply with an empty text.
  plane_->Cfg.update([&](cfg::Cfg& c) { c.IpAddr = ""; });
  EXPECT_EQ(plane_->EventGetStatus(json())["_self"]["tunnel_ip"], "");
}

// Rates rather than totals, yesterday's traffic and the device from the store, and the quality
// rule at its limits.
TEST_F(EventHandlerTest, StatusReportsEveryLinkWithItsQuality) {
  struct Case {
    const char* peer;
    const char* status;
    double latency;
    double jitter;
    const char* quality;
  };
  // Both limits are inclusive: latency 100 with jitter 30 is still Good, while 100.5 or 30.5 alone
  // makes the link Bad. The offline link has perfect figures, 0 and 0, so its quality must come
  // from the status and not from the numbers.
  const Case cases[] = {
      {"peerGood", "direct", 100, 30, "Good"},
      {"peerSlow", "relay", 100.5, 0, "Bad"},
      {"peerJittery", "direct", 0, 30.5, "Bad"},
      {"peerOffline", "offline", 0, 0, "Offline"},
  };
  for (const Case& c : cases) {
    // Totals and rates differ on purpose: tx must come out as 10, not 1000. The device texts say
    // "from the link" so that a reply built from the link record instead of the store shows up at
    // once.
    plane_->LinkStatus.Store(c.peer, LinkStatus{.Tx = 1000,
                                                .Rx = 2000,
                                                .TxPerSec = 10,
                                                .RxPerSec = 20,
                                                .Latency = c.latency,
                                                .Jitter = c.jitter,
                                                .Status = c.status,
                                                .Protocol = "QUIC",
                                                .EndPoint = "192.0.2.7:4242",
                                                .TunnelIP = "10.99.0.2",
                                                .DailyTraffic = {.Tx = 5, .Rx = 6},
                                                .DeviceName = "from the link",
                                                .OS = "from the link"});
  }
  // Only peerGood gets rows in the store; the other peers show what the reply holds when the store
  // knows nothing. The traffic must be saved before the reset, since the reset is what turns 300
  // and 400 into the history figures.
  ASSERT_TRUE(cfg::SaveDeviceInfo("router-b", "openwrt", "peerGood").has_value());
  ASSERT_TRUE(cfg::SaveDailyTraffic("peerGood", 300, 400).has_value());
  ASSERT_TRUE(cfg::ResetDailyTraffic().has_value());  // today's row becomes yesterday's

  json status = plane_->EventGetStatus(json::object());
  // The four links and the "_self" entry make five; a stray or missing entry fails here even if
  // the entries checked below are right.
  EXPECT_EQ(status.size(), std::size(cases) + 1);
  EXPECT_EQ(status["_self"], Self());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(status[c.peer]["quality"], c.quality);
    EXPECT_EQ(status[c.peer]["status"], c.status);
  }
  // The whole object is compared, so an extra field fails as well as a wrong one. Today's traffic,
  // 5 and 6, still comes from the link record, while the history comes from the store.
  EXPECT_EQ(status["peerGood"], (json{{"id", "peerGood"},
                                      {"status", "direct"},
                                      {"tx", 10},
                                      {"rx", 20},
                                      {"latency", 100.0},
                                      {"jitter", 30.0},
                                      {"protocol", "QUIC"},
                                      {"endpoint", "192.0.2.7:4242"},
                                      {"tunnel_ip", "10.99.0.2"},
                                      {"daily_traffic", {{"tx", 5}, {"rx", 6}}},
                                      {"history_daily_traffic", {{"tx", 300}, {"rx", 400}}},
                                      {"os", "openwrt"},
                                      {"device_name", "router-b"},
                                      {"quality", "Good"}}));
  // A peer without rows gets zeros and an empty name, not missing keys.
  EXPECT_EQ(status["peerSlow"]["history_daily_traffic"], (json{{"tx", 0}, {"rx", 0}}));
  EXPECT_EQ(status["peerSlow"]["device_name"], "") << "the store's, not the link record's";
}

TEST_F(EventHandlerTest, RouteToExitNodeSetsTheWholeValuesInOrder) {
  // Puts known, non-empty values in place before each case, so that "kept" and "cleared" can be
  // told apart and no case depends on the one before it.
  auto set = [&](const char* route, const char* dns, std::vector<std::string> subnets) {
    plane_->RouteToExit.store(std::make_shared<const std::string>(route));
    plane_->DNS.store(std::make_shared<const std::string>(dns));
    plane_->MasqueradeSubnet.store(
        std::make_shared<const std::vector<std::string>>(std::move(subnets)));
  };
  struct Case {
    const char* name;
    json data;
    const char* error;  // prefix; "" for success
    const char* route;
    const char* dns;
    std::vector<std::string> subnets;
  };
  const Case cases[] = {
      {"empty texts and list clear all three",
       {{"action", "remove"},
        {"routeToExit", ""},
        {"dns", ""},
        {"masqueradeSubnet", json::array()}},
       "",
       "",
       "",
       {}},
      {"no dns keeps DNS",
       {{"routeToExit", "10.99.0.5"}, {"masqueradeSubnet", {"192.168.1.0/24", "10.8.0.0/16"}}},
       "",
       "10.99.0.5",
       "192.0.2.53",
       {"192.168.1.0/24", "10.8.0.0/16"}},
      {"a list that does not decode comes after the texts",
       {{"routeToExit", "10.99.0.6"}, {"dns", "192.0.2.54"}, {"masqueradeSubnet", {1, 2}}},
       "error unmarshalling masquerade subnet data: ",
       "10.99.0.6",
       "192.0.2.54",
       {"172.16.0.0/12"}},
      {"not an object changes nothing",
       json::array(),
       "error unmarshalling route to exit node data: ",
       "10.99.0.1",
       "192.0.2.53",
       {"172.16.0.0/12"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("10.99.0.1", "192.0.2.53", {"172.16.0.0/12"});
    json reply = plane_->EventRouteToExitNode(c.data);
    // An empty expected error means success, which must be exactly {} and not merely a reply
    // without an error text.
    if (*c.error == '\0') {
      EXPECT_EQ(reply, json::object());
    } else {
      EXPECT_THAT(Error(reply), StartsWith(c.error));
    }
    EXPECT_EQ(*plane_->RouteToExit.load(), c.route);
    EXPECT_EQ(*plane_->DNS.load(), c.dns);
    EXPECT_EQ(*plane_->MasqueradeSubnet.load(), c.subnets);
  }
}

// An added rule reaches the table the TUN reader consults; after its removal the packet
// matches nothing.
TEST_F(EventHandlerTest, ForwardingRulesComeAndGoThroughTheEvents) {
  // Ports and priority are strings in the payload: a numeric priority is refused, as the decoding
  // test below shows.
  const json rule = {{"src_ip_addr", "10.99.0.1"}, {"dst_ip_addr", "10.99.0.3"},
                     {"src_port", "40000"},        {"dst_port", "443"},
                     {"protocol", "tcp"},          {"priority", "5"},
                     {"next_hop", "10.99.0.7"}};
  // Agrees with the rule in addresses, ports and protocol, so a lookup that misses points at the
  // table and not at the packet.
  base::Bytes packet = testing::Ipv4Packet({.protocol = testing::kTcp,
                                            .src = "10.99.0.1",
                                            .dst = "10.99.0.3",
                                            .src_port = 40000,
                                            .dst_port = 443});
  EXPECT_EQ(plane_->EventAddForwardingRule(rule), json::object());
  EXPECT_EQ(LookupTable(*plane_->RuleTable.load(), packet), "10.99.0.7");
  EXPECT_EQ(plane_->EventRemoveForwardingRule(rule), json::object());
  EXPECT_EQ(LookupTable(*plane_->RuleTable.load(), packet), std::nullopt);
  // The lookup alone could miss for another reason; the empty table proves that the rule itself is
  // gone.
  EXPECT_TRUE(plane_->RuleTable.load()->empty());
}

// Payloads that do not decode into the handler's input answer its text and change nothing.
TEST_F(EventHandlerTest, PayloadsThatDoNotDecodeAnswerTheHandlersText) {
  using Handler = json (DataPlane::*)(const json&);
  // The handlers share one signature, so a member pointer lets one loop drive them all.
  struct Case {
    Handler handler;
    json data;
    const char* error;
  };
  // The payloads cover a field of the wrong type, a payload that is no object and a missing key.
  // The last one fails a step earlier: "\xff" is not UTF-8, so it cannot even be written as JSON
  // text, and its error says "marshalling" rather than "unmarshalling".
  const Case cases[] = {
      {&DataPlane::EventAddForwardingRule,
       {{"priority", 5}},
       "error unmarshalling forwarding rule: "},
      {&DataPlane::EventRemoveForwardingRule, json("rule"),
       "error unmarshalling forwarding rule: "},
      {&DataPlane::EventNewJoinedPeer, {{"status", "yes"}}, "error unmarshalling peer config: "},
      {&DataPlane::EventRemoveJoinedPeer, json(7), "error unmarshalling peer config: "},
      {&DataPlane::EventExitNode,
       {{"enableExit", "yes"}, {"ipAddr", "10.99.0.1/24"}},
       "error unmarshalling enable exit node data: "},
      {&DataPlane::EventUpdateTunAddr, {{"ipAddr", 3}}, "error unmarshalling tun data: "},
      {&DataPlane::EventRouteToExitNode,
       {{"masqueradeSubnet", json::array()}},
       "error unmarshalling route to exit node data: "},
      {&DataPlane::EventNewJoinedPeer, {{"id", "\xff"}}, "error marshalling data: "},
  };
  for (const Case& c : cases) {
    // A plain dump() would throw on the "\xff" payload and end the test; the replace handler
    // substitutes the bad byte.
    SCOPED_TRACE(c.data.dump(-1, ' ', false, json::error_handler_t::replace));
    json reply = ((*plane_).*c.handler)(c.data);
    EXPECT_THAT(Error(reply), StartsWith(c.error));
    // The prefix alone is not enough: the reply must go on with the decoder's own message, so the
    // text has to be longer than the prefix.
    EXPECT_GT(Error(reply).size(), std::string(c.error).size()) << "the cause is missing";
  }
  EXPECT_TRUE(plane_->RuleTable.load()->empty());
  // The payload said "yes" where a bool is due; the switch must not be set before the whole input
  // has decoded.
  EXPECT_FALSE(plane_->ExitNode);
  EXPECT_EQ(plane_->RevLookup.Load(""), std::nullopt);
}

TEST_F(EventHandlerTest, TunAddressWithoutADeviceIsAnError) {
  // The address decodes, so the reply can only come from the check for the device.
  EXPECT_EQ(plane_->EventUpdateTunAddr({{"ipAddr", "10.99.0.9/24"}}),
            (json{{"error", "no TUN device"}}));
}

}  // namespace
}  // namespace zerla::forwarding
