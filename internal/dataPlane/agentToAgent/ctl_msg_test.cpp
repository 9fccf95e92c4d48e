/*
 * Pins the text form of control messages and the JSON form of their payload records. Message
 * encoding is compared byte for byte, so key order counts there; record encoding is compared as
 * parsed JSON, where it does not. The decoding tests run tables of accepted and refused input, and
 * one record goes through EncodeRecord and DecodeRecord and must come back equal.
 */
#include "internal/dataPlane/agentToAgent/ctl_msg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dataPlane/agentToAgent/records.h"

namespace zerla::agentToAgent {
namespace {

using ::testing::HasSubstr;

// Copies the characters without a terminating zero, so the base64 expected below covers just the
// visible text.
base::Bytes B(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

TEST(CtlMsgTest, WritesAllThreeKeysInOrderWithDataAsPaddedBase64OrNull) {
  EXPECT_EQ(EncodeCtlMsg({.ctl_type = "GetExitNodeConfig"}),
            R"({"ctl_type":"GetExitNodeConfig","data":null,"error":""})");
  // The payload is 15 bytes, five whole groups of three, so its base64 is 20 characters without
  // padding.
  EXPECT_EQ(EncodeCtlMsg({.ctl_type = "SetExitNodeConfig", .data = B(R"({"enable":true})")}),
            R"({"ctl_type":"SetExitNodeConfig","data":"eyJlbmFibGUiOnRydWV9","error":""})");
  // One byte short of a group: the padding shows.
  EXPECT_EQ(EncodeCtlMsg({.ctl_type = "RenameConfigResponse", .data = B("{}"), .error = "no"}),
            R"({"ctl_type":"RenameConfigResponse","data":"e30=","error":"no"})");
  EXPECT_EQ(EncodeCtlMsg({.ctl_type = "X", .data = base::Bytes{}}),
            R"({"ctl_type":"X","data":"","error":""})")
      << "an empty payload is not the same as none";
}

TEST(CtlMsgTest, DecodesWhatPeersSendAndRefusesTheRest) {
  // `want` decides the kind of case: without it the input must be refused and `error` must be part
  // of the message. Accepted cases leave `error` null, so it must not reach HasSubstr.
  struct Case {
    const char* name;
    std::string_view in;
    std::optional<CtlMsg> want;
    const char* error;
  };
  const Case cases[] = {
      {"request with payload", R"({"ctl_type":"SetExitNodeConfig","data":"e30=","error":""})",
       CtlMsg{.ctl_type = "SetExitNodeConfig", .data = B("{}")}, nullptr},
      {"null data and missing error", R"({"ctl_type":"GetRouteToExitConfig","data":null})",
       CtlMsg{.ctl_type = "GetRouteToExitConfig"}, nullptr},
      {"unknown keys ignored", R"({"x":1,"error":"failed","ctl_type":"A"})",
       CtlMsg{.ctl_type = "A", .error = "failed"}, nullptr},
      {"not JSON", "ctl_type=A", std::nullopt, "not JSON"},
      {"cut short", R"({"ctl_type":"A","da)", std::nullopt, "not JSON"},
      {"an array", R"(["A"])", std::nullopt, "not an object"},
      {"type is a number", R"({"ctl_type":7})", std::nullopt, "ctl_type: want a string"},
      {"data is an object", R"({"ctl_type":"A","data":{}})", std::nullopt, "data: want a string"},
      {"data not base64", R"({"ctl_type":"A","data":"e3*="})", std::nullopt, "data"},
      {"error is a bool", R"({"ctl_type":"A","error":true})", std::nullopt, "error: want a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeCtlMsg(base::AsSpan(c.in));
    if (!c.want) {
      // ASSERT rather than EXPECT, because error() may be read only from a failed result. It ends
      // the whole test, so later rows do not run.
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, *c.want);
  }
}

TEST(CtlMsgTest, ReplyTypeIsTheRequestTypeFollowedByResponse) {
  // The suffix is appended to the request's own name, so a new request type needs no reply
  // constant.
  EXPECT_EQ(ResponseType(kGetLANSubnetSharingConfig), "GetLANSubnetSharingConfigResponse");
}

TEST(PayloadRecordTest, WritesExactlyTheRecordsKeys) {
  const RouteToExitOutput route{.enable = true,
                                .exit_node = {.DeviceName = "home", .Ip = "10.0.0.2"},
                                .subnets = {"0.0.0.0/0"},
                                .status = true};
  // Comparing with a whole parsed object catches an extra key as well as a missing one.
  EXPECT_EQ(nlohmann::json(route),
            nlohmann::json::parse(R"({"enable":true,"exit_node":{"device_name":"home",
                                  "ip":"10.0.0.2"},"subnets":["0.0.0.0/0"],"status":true})"));
  const AgentToAgentInfo info{
      .id = "peer",
      .device_info = {.DeviceName = "r1", .OS = "OpenWrt"},
      .lan_subnet_sharing = {.enable = true,
                             .list = {{.Subnet = "192.168.1.0/24", .Enable = true}}}};
  // The info embeds the input records, so no part has a "status" key. Parts left at their defaults
  // are still written out in full, with empty arrays as [] and not null.
  EXPECT_EQ(nlohmann::json(info), nlohmann::json::parse(R"({"id":"peer",
      "device_info":{"device_name":"r1","os":"OpenWrt"},"exit_node_mode":{"enable":false},
      "lan_subnet_sharing":{"enable":true,"list":[{"subnet":"192.168.1.0/24","enable":true}]},
      "route_to_exit":{"enable":false,"exit_node":{"device_name":"","ip":""},"subnets":[]}})"));
  auto back = DecodeRecord<AgentToAgentInfo>(EncodeRecord(info));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, info);
}

TEST(PayloadRecordTest, ReadsNullArraysAndRefusesWrongTypes) {
  // A null array must read like a missing one and leave the vector empty, with `enable` still
  // taken from the same object.
  auto lan = DecodeRecord<LANSubnetSharingInput>(B(R"({"enable":true,"list":null})"));
  ASSERT_TRUE(lan.has_value()) << lan.error().Message();
  EXPECT_EQ(*lan, LANSubnetSharingInput{.enable = true});
  auto route = DecodeRecord<RouteToExitInput>(B(R"({"enable":true,"subnets":null})"));
  ASSERT_TRUE(route.has_value()) << route.error().Message();
  EXPECT_TRUE(route->subnets.empty());

  struct Case {
    const char* name;
    std::optional<base::Bytes> data;
  };
  // The rows fail at different steps: no payload before parsing, the empty one and "enable"
  // without quotes in the parser, and the last three as valid JSON of the wrong type.
  const Case refused[] = {
      {"no payload", std::nullopt}, {"empty payload", base::Bytes{}},
      {"not JSON", B("enable")},    {"wrong type", B(R"({"enable":"yes"})")},
      {"an array", B(R"([true])")}, {"a string", B(R"("enable")")},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeRecord<ExitNodeModeInput>(c.data).has_value());
  }
}

}  // namespace
}  // namespace zerla::agentToAgent
