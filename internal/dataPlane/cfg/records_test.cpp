/*
 * Pins the JSON form of the settings records from both directions. Encoding is compared as exact
 * text, so key names, their order and the zero values are all fixed at once; decoding checks which
 * input is tolerated and which throws. Encoding goes through ordered_json because plain
 * nlohmann::json sorts its keys and could not show the field order.
 */
#include "internal/dataPlane/cfg/records.h"

#include <gtest/gtest.h>

namespace zerla::cfg {
namespace {

TEST(RecordsJsonTest, KeysInFieldOrder) {
  struct Case {
    const char* name;
    nlohmann::ordered_json json;
    const char* want;
  };
  // Fields that an initialiser leaves out must still be written, as "", false, 0 or []. The Cfg
  // case sets a three-byte PrivateKey that must leave no trace in the text.
  const Case cases[] = {
      {"Cfg without its key",
       Cfg{.Iface = "dp-tun0", .Id = "12D3", .PrivateKey = {1, 2, 3}, .AuthTimeout = 60},
       R"({"iface":"dp-tun0","ip_addr":"","device_name":"","os":"","id":"12D3","lan":"",)"
       R"("exit_node":false,"route_to_exit":"","dns":"","site_name":"","auth":false,)"
       R"("auth_timeout":60})"},
      {"PeerCfg", PeerCfg{.Id = "p", .Status = true},
       R"({"ip_addr":"","id":"p","device_name":"","os":"","lan":"","exit_node":false,)"
       R"("route_to_exit":"","site_name":"","status":true,"expire_time":""})"},
      {"SecureOption", SecureOption{.DisableDataPlaneOnBoot = true},
       R"({"disable_dataplane_on_boot":true,"disable_dht":false,"disable_udp_hole_punch":false,)"
       R"("disable_relay_transport":false,"disable_mdns_discover":false})"},
      {"ForwardingRule", ForwardingRule{.DstPort = "443"},
       R"({"src_ip_addr":"","dst_ip_addr":"","src_port":"","dst_port":"443","protocol":"",)"
       R"("priority":"","next_hop":""})"},
      {"EnvRule", EnvRule{.Name = "n", .ConditionValue = {"a", "b"}},
       R"({"name":"n","match_condition":"","condition_value":["a","b"],"action":""})"},
      {"Node", Node{.LAN = {"192.168.1.0/24"}},
       R"({"ip_addr":"","id":"","device_name":"","os":"","lan":["192.168.1.0/24"],)"
       R"("exit_node":false,"route_to_exit":"","dns":"","site_name":"","auth":false,)"
       R"("auth_timeout":0,"expire_time":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.json.dump(), c.want);
  }
}

TEST(RecordsJsonTest, DecodeLeavesMissingKeysAndRefusesWrongTypes) {
  // The null "lan" stays "" and the unknown "extra" is ignored, so the result equals a record with
  // just the two remaining keys set.
  auto peer =
      nlohmann::json::parse(R"({"id":"p","status":true,"lan":null,"extra":1})").get<PeerCfg>();
  EXPECT_EQ(peer, (PeerCfg{.Id = "p", .Status = true}));
  auto cfg = nlohmann::json::parse(R"({"id":"p","private_key":"AAAA"})").get<Cfg>();
  EXPECT_TRUE(cfg.PrivateKey.empty()) << "a key never enters through JSON";
  // A null document counts as one with no keys.
  EXPECT_EQ(nlohmann::json(nullptr).get<SecureOption>(), SecureOption{});

  // One wrong type inside an object, then two documents that are not objects at all.
  for (const char* bad : {R"({"status":"yes"})", R"([1,2])", R"("text")"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW((void)nlohmann::json::parse(bad).get<PeerCfg>(), nlohmann::json::exception);
  }
}

}  // namespace
}  // namespace zerla::cfg
