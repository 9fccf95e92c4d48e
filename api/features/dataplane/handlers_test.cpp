// The data-plane routes through the engine, against the recording data plane: what each route
// calls with which arguments, and what it answers.
#include "api/features/dataplane/handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "api/features/answer.h"
#include "api/features/dataplane/testing/api_harness.h"
#include "internal/util/json.h"
#include "internal/webServer/testing/http_exchange.h"

namespace zerla::features::dataplane {
namespace {

namespace http = boost::beast::http;
using features::testing::Call;
using features::testing::RecordingDataPlane;
using nlohmann::json;
using testing::ApiHarness;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The answer as the client reads it: its JSON, or the text when it is none.
json Body(const webServer::Response& response) {
  // With exceptions off, a failed parse returns a discarded value instead of throwing. Wrapping
  // the raw text as a JSON string lets a plain answer such as Bad Request be compared with the
  // same operator as the records.
  json parsed = json::parse(response.body(), nullptr, /*allow_exceptions=*/false);
  return parsed.is_discarded() ? json(response.body()) : parsed;
}

// A record as the answer helper passes it on.
template <typename T>
json Record(const T& record) {
  // Types that convert to ordered_json go through util::EncodeJSON and are parsed back, so the
  // expected value has passed the same encoder as text. The result is a plain json, which sorts
  // its keys, so member order plays no part in the comparison. Other types convert directly.
  if constexpr (std::is_constructible_v<nlohmann::ordered_json, const T&>) {
    return json::parse(util::EncodeJSON(nlohmann::ordered_json(record)));
  } else {
    return json(record);
  }
}

// The same body goes with 200, 400 and 503, so a test has to check the status code separately to
// tell the kinds of refusal apart.
json Failure(std::string_view text) { return {{"status", false}, {"err_message", text}}; }

// Compared as a whole object, so an answer that carries any further member fails the test too.
const json kDone = {{"status", true}};

// One row of the route table: the request, what the fake is primed with, the calls expected and
// the answer. Three tests walk the same rows. Each row is run once as a success, a row with a
// non-empty `fails` is run again with that member failing, and a row with a non-empty `body` is
// run again with unreadable bodies. Filling in either field therefore enrols the route in another
// test.
struct Route {
  http::verb method;
  std::string path;  // below /api/v1/dataplane
  std::string body;
  // Compared in order and in full, so a call that is added, missing or swapped fails the row. A
  // call without arguments is recorded with nullptr.
  std::vector<Call> calls;
  json answer;
  // The code of the successful run only. The failure test expects 200 for each row that names a
  // member in `fails`, so the portal login, whose refusal answers 503, leaves that field empty and
  // is covered separately.
  int status = 200;
  // The member whose failure the route answers as ErrorMsg; "" when it calls none that can fail.
  std::string fails = "";
  // Runs on the fresh fake before the request is sent, in the failure test as well, where it comes
  // before the failure is set. An empty function means the route is served from the fake's
  // defaults.
  std::function<void(RecordingDataPlane&)> script = {};
};

// Serves as the expected argument, while the request bodies spell out the same neighbour by hand.
// A row thus also checks how keys map to fields, for example that ip_addr arrives in IpAddr.
const cfg::Node kNeighbour{.IpAddr = "10.0.0.2/24", .Id = "12D3KooWb", .DeviceName = "b"};
const acl::ACLRule kTV{.hostname = "tv", .ip = "192.168.1.9", .mac = "aa:bb:cc:dd:ee:09"};
const portforwarding::PortForwardingRuleAddInput kWeb{.name = "web",
                                                      .lan_dst_ip = "192.168.1.5",
                                                      .lan_dst_mac = "aa:bb:cc:dd:ee:05",
                                                      .lan_dst_port = "80",
                                                      .tun_src_port = "8080",
                                                      .protocol = "tcp",
                                                      .description = "site"};
const service::Service kSSH{.name = "22/tcp", .type = "ssh", .port = "22", .protocol = "tcp"};
const agentToAgent::LANSubnet kLAN{.Subnet = "192.168.1.0/24", .Enable = true};
const agentToAgent::ExitNode kGateway{.DeviceName = "gw", .Ip = "10.0.0.9"};

// The recorded link lists its neighbours as plain ids, although the request sends objects:
// [{"id":"12D3KooWb"}] in the body becomes ["12D3KooWb"] here. Start, stop and restart share this
// expectation.
json LinkArgs() { return {{"link", {{"id", "me"}, {"neighbor", {"12D3KooWb"}}}}}; }

// Every route of the group, each with its call and its answer.
std::vector<Route> Routes() {
  const std::string link = R"({"id":"me","neighbor":[{"id":"12D3KooWb"}]})";
  // Sets just the fields that the POST /node body names. The others stay at their defaults on both
  // sides, so a key left out of the body must not change its field.
  dataPlane::SetNodeInput set_node{
      .node = {.IpAddr = "10.0.0.1/24", .Auth = true, .AuthTimeout = 60},
      .secure_option = {.DisableDHT = true},
      .env_rules = {{.Name = "lan", .MatchCondition = "wan_subnet", .Action = "bypass_tunnel"}}};
  // ApiHarness starts with the plane on unless it is told otherwise, so GET /status needs no
  // script to report this one flag as set.
  dataPlane::StatusOutput running;
  running.NodeStatus.Status = true;
  // Used both as the fake's answer and as the expected body, which shows that the record passes
  // through unchanged. The script captures it by value because it runs after this function has
  // returned and its locals are gone.
  const agentToAgent::RouteToExitOutput route_to_exit{
      .enable = true, .exit_node = kGateway, .subnets = {"0.0.0.0/0"}, .status = true};
  // A row that stops after the answer expects 200 and takes no part in the failure test. Rows
  // without a script rely on the fake's defaults, such as an MTU of 1280, the black_list mode and
  // a relay limit of 1024. The two websocket paths are requested with a plain GET, which has to
  // end in 400 without reaching an operation.
  return {
      {http::verb::get, "/holepunchevent/ws", "", {}, "Bad Request", 400},
      {http::verb::get,
       "/node",
       "",
       {{"GetNode", nullptr}},
       Record(dataPlane::GetNodeOutput{.secure_option = {.DisableDHT = true}, .status = true}),
       200,
       "GetNode"},
      {http::verb::post,
       "/node",
       R"({"node":{"ip_addr":"10.0.0.1/24","auth":true,"auth_timeout":60},)"
       R"("secure_option":{"disable_dht":true},"env_rules":[{"name":"lan",)"
       R"("match_condition":"wan_subnet","action":"bypass_tunnel"}]})",
       {{"SetNode", {{"input", set_node}}}},
       kDone,
       200,
       "SetNode"},
      {http::verb::post,
       "/neighbor/add",
       R"({"neighbor":[{"ip_addr":"10.0.0.2/24","id":"12D3KooWb","device_name":"b"}]})",
       {{"AddNeighbor", {{"nodes", {kNeighbour}}}}},
       kDone,
       200,
       "AddNeighbor"},
      {http::verb::post,
       "/neighbor/edit/12D3KooWb",
       R"({"neighbor":{"ip_addr":"10.0.0.2/24","id":"12D3KooWb","device_name":"b"}})",
       {{"EditNeighbor", {{"peer_id", "12D3KooWb"}, {"node", kNeighbour}}}},
       kDone,
       200,
       "EditNeighbor"},
      {http::verb::post,
       "/neighbor/delete/12D3KooWb",
       "",
       {{"DeleteNeighbor", {{"peer_id", "12D3KooWb"}}}},
       kDone,
       200,
       "DeleteNeighbor"},
      {http::verb::post, "/start", link, {{"Start", LinkArgs()}}, kDone, 200, "Start"},
      {http::verb::post, "/stop", link, {{"Stop", LinkArgs()}}, kDone, 200, "Stop"},
      {http::verb::post, "/restart", link, {{"Restart", LinkArgs()}}, kDone, 200, "Restart"},
      {http::verb::get, "/status", "", {{"GetStatus", nullptr}}, Record(running)},
      {http::verb::post,
       "/status/disable",
       "",
       {{"SetStatus", {{"action", "disable"}, {"boot", false}}}},
       kDone,
       200,
       "SetStatus"},
      {http::verb::get,
       "/relayaddrs",
       "",
       {{"GetSelfOwnRelayAddrs", nullptr}},
       {{"multi_addrs", json::array()}, {"rate_limit_mbps", 1024}, {"status", true}}},
      {http::verb::post,
       "/relayaddrs",
       R"({"multi_addrs":["/ip4/1.2.3.4/tcp/4001/p2p/12D3KooWr"],"rate_limit_mbps":50})",
       {{"SetSelfOwnRelayAddrs",
         {{"multi_addrs", {"/ip4/1.2.3.4/tcp/4001/p2p/12D3KooWr"}}, {"rate_limit_mbps", 50}}}},
       kDone,
       200,
       "SetSelfOwnRelayAddrs"},
      {http::verb::get,
       "/portforwarding/list",
       "",
       {{"PortForwardingList", nullptr}},
       {{"list", {kWeb}}, {"status", true}},
       200,
       "PortForwardingList",
       [](RecordingDataPlane& ops) {
         ops.Answer("PortForwardingList",
                    portforwarding::PortForwardingRuleListOutput{.list = {kWeb}, .status = true});
       }},
      {http::verb::post,
       "/portforwarding/add",
       json(kWeb).dump(),
       {{"PortForwardingAdd", {{"rule", kWeb}}}},
       kDone,
       200,
       "PortForwardingAdd"},
      {http::verb::post,
       "/portforwarding/delete/web",
       "",
       {{"PortForwardingDelete", {{"name", "web"}}}},
       kDone,
       200,
       "PortForwardingDelete"},
      {http::verb::post,
       "/acl/mode/white_list",
       "",
       {{"SetACLMode", {{"mode", "white_list"}}}},
       kDone,
       200,
       "SetACLMode"},
      {http::verb::get,
       "/acl/mode",
       "",
       {{"GetACLMode", nullptr}},
       {{"mode", "black_list"}, {"status", true}}},
      {http::verb::get,
       "/acl/list",
       "",
       {{"GetACLMode", nullptr}, {"ACLList", {{"mode", "white_list"}}}},
       {{"acl_mode", "white_list"}, {"list", {kTV}}, {"status", true}},
       200,
       "ACLList",
       [](RecordingDataPlane& ops) {
         // Differs from the fake's default of black_list, so the row can tell a mode that was read
         // back from one that is fixed in the handler.
         ops.Answer("GetACLMode", "white_list");
         ops.Answer("ACLList",
                    acl::ACLRulesOutput{.acl_mode = "white_list", .list = {kTV}, .status = true});
       }},
      {http::verb::post,
       "/acl",
       R"({"acl_mode":"black_list","list":[{"hostname":"tv","ip":"192.168.1.9",)"
       R"("mac":"aa:bb:cc:dd:ee:09"}]})",
       {{"ACLAdd", {{"mode", "black_list"}, {"rules", {kTV}}}}},
       kDone,
       200,
       "ACLAdd"},
      {http::verb::delete_,
       "/acl",
       R"({"acl_mode":"black_list","list":["aa:bb:cc:dd:ee:09"]})",
       {{"ACLDelete", {{"mode", "black_list"}, {"macs", {"aa:bb:cc:dd:ee:09"}}}}},
       kDone,
       200,
       "ACLDelete"},
      {http::verb::get,
       "/services/list",
       "",
       {{"ServiceList", nullptr}},
       {{"services", {Record(kSSH)}}, {"status", true}},
       200,
       "ServiceList",
       [](RecordingDataPlane& ops) { ops.Answer("ServiceList", std::vector{kSSH}); }},
      {http::verb::post,
       "/services/edit",
       R"({"name":"web","type":"http","port":"80","protocol":"tcp"})",
       {{"ServiceEdit", {{"name", "web"}, {"type", "http"}, {"port", "80"}, {"protocol", "tcp"}}}},
       kDone,
       200,
       "ServiceEdit"},
      {http::verb::get, "/mtu", "", {{"GetMTU", nullptr}}, {{"mtu", 1280}, {"status", true}}},
      {http::verb::post,
       "/mtu",
       R"({"mtu":1400})",
       {{"UpdateMTU", {{"mtu", 1400}}}},
       kDone,
       200,
       "UpdateMTU"},
      {http::verb::get,
       "/tunnelmode",
       "",
       {{"GetTunnelMode", nullptr}},
       {{"mode", "high_throughput"}, {"status", true}}},
      {http::verb::post,
       "/tunnelmode",
       R"({"mode":"low_latency"})",
       {{"SetStatus", {{"action", "disable"}, {"boot", false}}},
        {"UpdateTunnelMode", {{"mode", "low_latency"}}},
        {"SetStatus", {{"action", "enable"}, {"boot", false}}}},
       kDone,
       200,
       "UpdateTunnelMode"},
      {http::verb::get, "/snat", "", {{"GetSNAT", nullptr}}, {{"enable", false}, {"status", true}}},
      {http::verb::post,
       "/snat/disable",
       "",
       {{"UpdateSNAT", {{"enable", false}}}, {"SetLiveSNAT", {{"enable", false}}}},
       kDone,
       200,
       "UpdateSNAT"},
      {http::verb::get,
       "/subnetlist",
       "",
       {{"GetSubnetList", nullptr}},
       {{"list", {"192.168.1.0/24"}}, {"status", true}},
       200,
       "",
       [](RecordingDataPlane& ops) {
         // The operation yields a bare list, and the expected answer holds it under "list" next to
         // a status, so the wrapping is the route's part.
         ops.Answer("GetSubnetList", std::vector<std::string>{"192.168.1.0/24"});
       }},
      {http::verb::get,
       "/enddevicelist",
       "",
       {{"GetEndDeviceList", nullptr}},
       {{"list", {{{"ip", "192.168.1.9"}, {"mac", "aa:bb:cc:dd:ee:09"}, {"hostname", "tv"}}}},
        {"status", true}},
       200,
       "GetEndDeviceList",
       [](RecordingDataPlane& ops) {
         ops.Answer("GetEndDeviceList",
                    std::vector<dataPlane::EndDevice>{
                        {.ip = "192.168.1.9", .mac = "aa:bb:cc:dd:ee:09", .hostname = "tv"}});
       }},
      {http::verb::post,
       "/routesubnettoexit",
       R"({"subnet":["0.0.0.0/0"]})",
       {{"SetRouteSubnetToExit", {{"subnets", {"0.0.0.0/0"}}}}},
       kDone,
       200,
       "SetRouteSubnetToExit"},
      {http::verb::get,
       "/routesubnettoexit",
       "",
       {{"GetRouteSubnetToExit", nullptr}},
       {{"route_to_exit", "10.0.0.9"}, {"subnet", {"0.0.0.0/0"}}, {"status", true}},
       200,
       "GetRouteSubnetToExit",
       [](RecordingDataPlane& ops) {
         // The status field is left unset here although the expected answer reads true.
         ops.Answer("GetRouteSubnetToExit",
                    dataPlane::RouteSubnetToExitOutput{.route_to_exit = "10.0.0.9",
                                                       .subnet = {"0.0.0.0/0"}});
       }},
      {http::verb::get, "/status/ws", "", {}, "Bad Request", 400},
      {http::verb::get,
       "/exitnode/config/12D3KooWb",
       "",
       {{"GetExitNodeConfig", {{"target", "12D3KooWb"}}}},
       {{"enable", true}, {"status", true}},
       200,
       "GetExitNodeConfig",
       [](RecordingDataPlane& ops) {
         ops.Answer("GetExitNodeConfig",
                    agentToAgent::ExitNodeModeOutput{.enable = true, .status = true});
       }},
      {http::verb::post,
       "/exitnode/config/12D3KooWb",
       R"({"enable":true})",
       {{"SetExitNodeConfig", {{"target", "12D3KooWb"}, {"enable", true}}}},
       kDone,
       200,
       "SetExitNodeConfig"},
      {http::verb::get,
       "/lan/subnetsharing/config/12D3KooWb",
       "",
       {{"GetLANSubnetSharingConfig", {{"target", "12D3KooWb"}}}},
       {{"enable", true}, {"list", {kLAN}}, {"status", true}},
       200,
       "GetLANSubnetSharingConfig",
       [](RecordingDataPlane& ops) {
         ops.Answer(
             "GetLANSubnetSharingConfig",
             agentToAgent::LANSubnetSharingOutput{.enable = true, .list = {kLAN}, .status = true});
       }},
      {http::verb::post,
       "/lan/subnetsharing/config/12D3KooWb",
       R"({"enable":true,"list":[{"subnet":"192.168.1.0/24","enable":true}]})",
       {{"SetLANSubnetSharingConfig",
         {{"target", "12D3KooWb"}, {"enable", true}, {"list", {kLAN}}}}},
       kDone,
       200,
       "SetLANSubnetSharingConfig"},
      {http::verb::get,
       "/routetoexit/config/12D3KooWb",
       "",
       {{"GetRouteToExitConfig", {{"target", "12D3KooWb"}}}},
       json(route_to_exit),
       200,
       "GetRouteToExitConfig",
       [route_to_exit](RecordingDataPlane& ops) {
         ops.Answer("GetRouteToExitConfig", route_to_exit);
       }},
      // A prefix length on the exit node's address does not reach the operation.
      {http::verb::post,
       "/routetoexit/config/12D3KooWb",
       R"({"enable":true,"exit_node":{"device_name":"gw","ip":"10.0.0.9/24"},)"
       R"("subnets":["0.0.0.0/0"]})",
       {{"SetRouteToExitConfig",
         {{"target", "12D3KooWb"},
          {"input",
           agentToAgent::RouteToExitInput{
               .enable = true, .exit_node = kGateway, .subnets = {"0.0.0.0/0"}}}}}},
       kDone,
       200,
       "SetRouteToExitConfig"},
      {http::verb::get,
       "/exitnode/list",
       "",
       {{"GetExitNodeList", nullptr}},
       {{"list", {kGateway}}, {"status", true}},
       200,
       "",
       [](RecordingDataPlane& ops) {
         ops.Answer("GetExitNodeList", std::vector<agentToAgent::ExitNode>{kGateway});
       }},
      {http::verb::post,
       "/config/rename/12D3KooWb",
       R"({"device_name":"router-b"})",
       {{"RenameConfig", {{"target", "12D3KooWb"}, {"device_name", "router-b"}}}},
       kDone,
       200,
       "RenameConfig"},
      // The keys bind whatever their case.
      {http::verb::post,
       "/portal/login",
       R"({"USERNAME":"ann","password":"pw"})",
       {{"PortalLogin", {{"Username", "ann"}, {"Password", "pw"}, {"client_ip", "127.0.0.1"}}}},
       kDone},
  };
}

// A success run of the whole table through the engine, checking code, body and recorded calls for
// each route.
TEST(DataPlaneRoutesTest, EveryRouteCallsItsOperationAndAnswersItsRecord) {
  const std::vector<Route> routes = Routes();
  // Adding or removing a row must be matched by this number, so a route cannot drop out of the
  // table unnoticed.
  EXPECT_EQ(routes.size(), 43u);
  for (const Route& route : routes) {
    SCOPED_TRACE(std::string(http::to_string(route.method)) + " " + route.path);
    // A new harness for each row keeps the recorded calls and scripted answers of one route from
    // leaking into the next.
    ApiHarness api;
    if (route.script) route.script(api.ops);
    const webServer::Response got = api.Send(route.method, route.path, route.body);
    EXPECT_EQ(got.result_int(), static_cast<unsigned>(route.status));
    EXPECT_EQ(Body(got), route.answer);
    EXPECT_EQ(api.Calls(), route.calls);
  }
}

// Runs again the rows that name a failing member. The failure must reach the client as text under
// a 200, and must stop the steps that depend on success.
TEST(DataPlaneRoutesTest, AFailedOperationAnswers200WithItsText) {
  for (const Route& route : Routes()) {
    if (route.fails.empty()) continue;
    SCOPED_TRACE(route.path);
    ApiHarness api;
    if (route.script) route.script(api.ops);
    // Set after the script, so a member that already has a scripted answer, such as
    // PortForwardingList, has to fail all the same.
    api.ops.Fail(route.fails, "input error");
    const webServer::Response got = api.Send(route.method, route.path, route.body);
    EXPECT_EQ(got.result_int(), 200u);
    EXPECT_EQ(Body(got), Failure("input error"));
    // The calls up to the failing one, and none that the route makes only after a success.
    const std::vector<Call> calls = api.Calls();
    // Has to be an assertion that stops the test: the next line advances an iterator by
    // calls.size(), which would run past the end of route.calls if more calls had been made than
    // expected.
    ASSERT_LE(calls.size(), route.calls.size());
    // The calls made must be a prefix of the successful run. When UpdateSNAT fails, one of two
    // calls remains, because the live flag is not touched. When UpdateTunnelMode fails, all three
    // remain, because the plane is started again regardless.
    EXPECT_EQ(calls, std::vector<Call>(route.calls.begin(), route.calls.begin() + calls.size()));
    // An empty list is a prefix of anything, so this makes sure that the failing member was really
    // reached.
    EXPECT_TRUE(std::ranges::any_of(calls, [&](const Call& c) { return c.member == route.fails; }));
    // Matters for /snat/disable: if the store fails, the masquerade rule must stay as it was.
    EXPECT_THAT(api.RuleChanges(), IsEmpty());
  }
}

// The operations' own refusals travel the same way: a neighbour's settings without a plane, a
// mode the access list does not know, a plane that is off.
TEST(DataPlaneRoutesTest, OperationRefusalsAnswerTheirText) {
  // With the plane off the fake refuses by itself, without a scripted failure. One harness can
  // serve all four requests because only the answers are compared, not the list of calls.
  ApiHarness off(/*enabled=*/false);
  EXPECT_EQ(Body(off.Send(http::verb::get, "/exitnode/config/12D3KooWb")),
            Failure("node is nil, cannot get exit node config from peer 12D3KooWb"));
  // This body binds without error, so the refusal has to come from SetNode and not from the
  // decoder.
  EXPECT_EQ(Body(off.Send(http::verb::post, "/node", R"({"node":{"auth_timeout":60}})")),
            Failure(dataPlane::kPlaneDisabled));
  // The mode is not checked before the call, so the text is the one the operation returned.
  EXPECT_EQ(Body(off.Send(http::verb::post, "/acl/mode/grey_list")), Failure("input error"));

  // A refused login is the one operation error that answers 503.
  off.ops.Fail("PortalLogin", "Unable to get MAC address for the client IP");
  const webServer::Response login =
      off.Send(http::verb::post, "/portal/login", R"({"Username":"ann","Password":"pw"})");
  EXPECT_EQ(login.result_int(), 503u);
  EXPECT_EQ(Body(login), Failure("Unable to get MAC address for the client IP"));
}

// Every handler that reads a body refuses one it cannot read with the decoder's text, calls
// nothing and stays up.
TEST(DataPlaneRoutesTest, BodiesThatDoNotFitAnswer503AndCallNothing) {
  // Both long inputs are well-formed JSON. This one is 70 arrays nested in each other; the next is
  // a single flat array of 70001 zeros, 140003 characters long. They exercise depth and size apart
  // from syntax errors.
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  std::string wide = "[0";
  for (int i = 0; i < 70000; ++i) wide += ",0";
  wide += "]";
  // In order: text that is not JSON, nothing at all, an array where an object is wanted, an object
  // cut off after its key, the deep and the wide array, and an unclosed object whose key holds the
  // lone byte 0x84, which is not valid UTF-8.
  const std::vector<std::string> bad = {
      "not json", "", "[]", "{\"a\":", deep, wide, "{\"mo\x84\":1"};
  int routes_with_body = 0;
  for (const Route& route : Routes()) {
    // An empty body in the table marks a route that does not read one, so there is nothing to
    // refuse.
    if (route.body.empty()) continue;
    ++routes_with_body;
    for (const std::string& body : bad) {
      // Only the first twelve characters go into the trace, otherwise a failure with the wide
      // array would print all of it.
      SCOPED_TRACE(route.path + " " + body.substr(0, 12));
      ApiHarness api;
      const webServer::Response got = api.Send(route.method, route.path, body);
      EXPECT_EQ(got.result_int(), 503u);
      const json answer = Body(got);
      EXPECT_EQ(answer["status"], false);
      // The wording depends on what is wrong with the body, so here it only has to be present. The
      // exact texts are pinned by the next test.
      EXPECT_FALSE(answer["err_message"].get<std::string>().empty());
      EXPECT_THAT(api.Calls(), IsEmpty());
    }
  }
  // Guards the skip above: if a row lost its body, the loop would pass without testing that
  // handler.
  EXPECT_EQ(routes_with_body, 19);
}

TEST(DataPlaneRoutesTest, WrongTypesAnswerTheDecodersText) {
  struct Case {
    std::string path;
    std::string body;
    std::string error;
  };
  // Numbers that do not fit are refused and not adjusted: 1.5 is not cut to 1 for an integer
  // field, and -1 does not wrap round to a huge unsigned value. The last two rows hold no type
  // error. Their device name is absent or empty, which is refused with the same 503 before any
  // operation runs.
  const Case cases[] = {
      {"/mtu", R"({"mtu":"x"})", "type must be number, but is string"},
      {"/mtu", R"({"mtu":1.5})", "cannot unmarshal number 1.5 into field mtu of type int64"},
      {"/node", R"({"node":{"auth_timeout":-1}})",
       "cannot unmarshal number -1 into field auth_timeout of type uint64"},
      {"/neighbor/add", R"({"neighbor":[{"auth_timeout":-7}]})",
       "cannot unmarshal number -7 into field auth_timeout of type uint64"},
      {"/neighbor/add", R"({"neighbor":{}})", "type must be array, but is object"},
      {"/relayaddrs", R"({"rate_limit_mbps":"fast"})", "type must be number, but is string"},
      {"/tunnelmode", R"({"mode":5})", "type must be string, but is number"},
      {"/exitnode/config/12D3KooWb", R"({"enable":"yes"})", "type must be boolean, but is string"},
      {"/portal/login", R"({"Username":5})", "type must be string, but is number"},
      {"/config/rename/12D3KooWb", "{}", std::string(kDeviceNameRequired)},
      {"/config/rename/12D3KooWb", R"({"device_name":""})", std::string(kDeviceNameRequired)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    ApiHarness api;
    const webServer::Response got = api.Send(http::verb::post, c.path, c.body);
    EXPECT_EQ(got.result_int(), 503u);
    EXPECT_EQ(Body(got), Failure(c.error));
    EXPECT_THAT(api.Calls(), IsEmpty());
  }
}

// The three handlers that check their parameter themselves, called without one (the engine's
// routes never match an empty segment).
TEST(DataPlaneRoutesTest, AnEmptyIdOrNameAnswersMissingIdParameter) {
  // Called through member pointers on a context without route parameters, since a request sent
  // through the engine could not get here with an empty id.
  const std::vector<void (DataPlaneAPI::*)(webServer::RequestContext&)> handlers = {
      &DataPlaneAPI::EditNeighbor, &DataPlaneAPI::DeleteNeighbor,
      &DataPlaneAPI::PortForwardingDelete};
  for (auto handler : handlers) {
    RecordingDataPlane ops;
    // Passing a callable matters even though no rule change is expected: an empty one would make
    // the constructor fall back to the host's packet filter.
    DataPlaneAPI api(ops, [](auto...) -> base::Result<void> { return {}; });
    // The body is valid for EditNeighbor, so the missing id is the only thing left to refuse.
    const webServer::Request request = webServer::testing::MakeRequest(
        http::verb::post, "/api/v1/dataplane/neighbor/edit/", {}, R"({"neighbor":{}})");
    webServer::RequestContext rc(request, {.remote_ip = "127.0.0.1"}, base::Background());
    (api.*handler)(rc);
    EXPECT_EQ(rc.Res().result_int(), 503u);
    EXPECT_EQ(Body(rc.Res()), Failure(kMissingID));
    EXPECT_THAT(ops.Calls(), IsEmpty());
  }
}

TEST(DataPlaneRoutesTest, SNATTakesExactlyEnableOrDisable) {
  // The match is exact: other capitals, a synonym and a trailing space are each refused with 400
  // before the switch is stored or a rule is changed.
  for (const char* status : {"Enable", "ENABLE", "on", "enable "}) {
    SCOPED_TRACE(status);
    ApiHarness api;
    const webServer::Response got = api.Send(http::verb::post, std::string("/snat/") + status);
    EXPECT_EQ(got.result_int(), 400u);
    EXPECT_EQ(Body(got), Failure(kInvalidStatus));
    EXPECT_THAT(api.Calls(), IsEmpty());
    EXPECT_THAT(api.RuleChanges(), IsEmpty());
  }

  ApiHarness api;
  EXPECT_EQ(Body(api.Send(http::verb::post, "/snat/enable")), kDone);
  EXPECT_EQ(Body(api.Send(http::verb::post, "/snat/disable")), kDone);
  // Each request stores the switch first and updates the live flag second, and the second request
  // adds its pair after the first.
  EXPECT_EQ(api.Calls(), (std::vector<Call>{{"UpdateSNAT", {{"enable", true}}},
                                            {"SetLiveSNAT", {{"enable", true}}},
                                            {"UpdateSNAT", {{"enable", false}}},
                                            {"SetLiveSNAT", {{"enable", false}}}}));
  // Each entry is the action, table, chain and rule text joined by spaces. The rule text must be
  // the same in both, because iptables deletes a rule given by its specification only when that
  // specification matches the one added. The mark limits the rule to packets that carry 10002.
  EXPECT_THAT(api.RuleChanges(),
              ElementsAre("add nat ZERLAAGENT-DP-MASQ-OUT -m mark --mark 10002 -j MASQUERADE",
                          "delete nat ZERLAAGENT-DP-MASQ-OUT -m mark --mark 10002 -j MASQUERADE"));
}

TEST(DataPlaneRoutesTest, StatusPassesItsTextAndOnlyEnableAndDisableAct) {
  ApiHarness api;
  // The handler does not judge the word, so an unknown one is passed on and still answered as
  // done.
  EXPECT_EQ(Body(api.Send(http::verb::post, "/status/restart")), kDone);
  EXPECT_EQ(api.Calls(),
            (std::vector<Call>{{"SetStatus", {{"action", "restart"}, {"boot", false}}}}));
  // Asked only after the calls were compared, because this direct GetStatus is recorded by the
  // same fake and would show up as an extra call.
  EXPECT_TRUE(api.ops.GetStatus().NodeStatus.Status) << "still on";
  EXPECT_EQ(Body(api.Send(http::verb::post, "/status/disable")), kDone);
  EXPECT_FALSE(api.ops.GetStatus().NodeStatus.Status);
}

TEST(DataPlaneRoutesTest, TunnelModeRestartsThePlaneOnceAndLeavesItOn) {
  // Covers both starting states. The switch ends by enabling the plane in either case, so a plane
  // that was off before is on afterwards.
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "on before" : "off before");
    ApiHarness api(enabled);
    EXPECT_EQ(Body(api.Send(http::verb::post, "/tunnelmode", R"({"mode":"low_latency"})")), kDone);
    // Two status calls make one restart: a disable before the mode is stored and an enable after
    // it.
    EXPECT_EQ(std::ranges::count(api.Calls(), "SetStatus", &Call::member), 2);
    EXPECT_TRUE(api.ops.GetStatus().NodeStatus.Status);
  }

  // A store that fails still starts the plane again.
  ApiHarness failing;
  // Only the store fails, so the disable before it has already taken effect. Without the enable
  // that follows, a failed change of mode would leave the tunnel down.
  failing.ops.Fail("UpdateTunnelMode", "disk full");
  EXPECT_EQ(Body(failing.Send(http::verb::post, "/tunnelmode", R"({"mode":"high_throughput"})")),
            Failure("disk full"));
  EXPECT_TRUE(failing.ops.GetStatus().NodeStatus.Status);
}

// A mode without a scheduler would leave a restarted plane queueing packets it never sends.
TEST(DataPlaneRoutesTest, AnUnknownTunnelModeIsRefusedAndRestartsNothing) {
  // The comparison is exact here as well, so an empty mode and Low_Latency with capitals are both
  // unknown.
  for (const char* mode : {"fast", "", "Low_Latency"}) {
    SCOPED_TRACE(mode);
    ApiHarness api;
    const webServer::Response got =
        api.Send(http::verb::post, "/tunnelmode", json{{"mode", mode}}.dump());
    // Answered as a failed operation with 200, unlike the SNAT route, which answers 400 for a bad
    // word.
    EXPECT_EQ(got.result_int(), 200u);
    EXPECT_EQ(Body(got), Failure(std::string("Invalid data plane tunnel mode: ") + mode +
                                 ". Valid modes are: low_latency, high_throughput"));
    // No SetStatus may appear: the mode has to be checked before the plane is stopped, or a typing
    // error would interrupt the traffic.
    EXPECT_THAT(api.Calls(), IsEmpty());
  }
}

TEST(DataPlaneRoutesTest, ExitNodeAddressKeepsOnlyTheTextBeforeTheFirstSlash) {
  const std::pair<const char*, const char*> cases[] = {{"10.0.0.9/24", "10.0.0.9"},
                                                       {"10.0.0.9", "10.0.0.9"},
                                                       {"10.0.0.9/24/x", "10.0.0.9"},
                                                       {"/24", ""},
                                                       {"", ""}};
  for (const auto& [sent, arrives] : cases) {
    SCOPED_TRACE(sent);
    ApiHarness api;
    (void)api.Send(http::verb::post, "/routetoexit/config/me",
                   json{{"exit_node", {{"ip", sent}}}}.dump());
    const std::vector<Call> calls = api.ops.CallsOf("SetRouteToExitConfig");
    // Stops the case if the operation was not called exactly once, so that calls[0] below exists.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args["input"]["exit_node"]["ip"], arrives);
  }
}

TEST(DataPlaneRoutesTest, ACLListWithoutAStoredModeListsTheBlackList) {
  ApiHarness api;
  // No script is set, so the fake reports its default mode. The empty list must come out as [] and
  // not as null, which a client could not iterate.
  EXPECT_EQ(Body(api.Send(http::verb::get, "/acl/list")),
            (json{{"acl_mode", "black_list"}, {"list", json::array()}, {"status", true}}));
  EXPECT_EQ(api.Calls(),
            (std::vector<Call>{{"GetACLMode", nullptr}, {"ACLList", {{"mode", "black_list"}}}}));
}

TEST(DataPlaneRoutesTest, RenamingTheOwnNodeWithoutANameRenamesNothing) {
  ApiHarness api;
  // Gives the fake the same id as the path, so the request addresses the node itself and not a
  // neighbour.
  api.ops.Answer("GetNode", dataPlane::GetNodeOutput{.node = {.Id = "12D3KooWme"}});
  const webServer::Response got =
      api.Send(http::verb::post, "/config/rename/12D3KooWme", R"({"device_name":""})");
  EXPECT_EQ(got.result_int(), 503u);
  // Checks this one member only, so the test does not forbid the handler to look up the own node
  // first.
  EXPECT_THAT(api.ops.CallsOf("RenameConfig"), IsEmpty());
}

// The portal's clients are LAN devices: a forwarded header must not pick the address that is
// authorised.
TEST(DataPlaneRoutesTest, PortalLoginTakesTheTCPPeerNotAForwardedHeader) {
  struct Case {
    const char* remote_ip;
    const char* forwarded;
  };
  // Each peer sends a header that names someone else. The loopback peer would catch a rule that
  // believes headers from a local proxy, the second a LAN client that claims to be loopback, and
  // the third one LAN client that names another. In all three the address of the connection must
  // be passed on.
  for (const Case& c : {Case{"127.0.0.1", "192.168.1.20"}, Case{"192.168.1.30", "127.0.0.1"},
                        Case{"192.168.1.30", "192.168.1.20"}}) {
    SCOPED_TRACE(c.remote_ip);
    ApiHarness api;
    (void)api.Send(http::verb::post, "/portal/login", R"({"username":"ann","PASSWORD":"pw"})",
                   {{"X-Forwarded-For", c.forwarded}, {"X-Real-IP", c.forwarded}},
                   {.remote_ip = c.remote_ip, .local_port = 80});
    EXPECT_EQ(api.Calls(),
              (std::vector<Call>{
                  {"PortalLogin",
                   {{"Username", "ann"}, {"Password", "pw"}, {"client_ip", c.remote_ip}}}}));
  }
}

// The login answer passes through as the login made it: accepted, or refused with its text.
TEST(DataPlaneRoutesTest, PortalLoginAnswersTheLoginsObject) {
  ApiHarness api;
  // The extra "user" member shows that the object is not reduced to a plain status. The empty
  // request object is a readable body, so the login is called even without credentials.
  api.ops.Answer("PortalLogin", nlohmann::ordered_json{{"status", true}, {"user", "ann"}});
  EXPECT_EQ(Body(api.Send(http::verb::post, "/portal/login", "{}")),
            (json{{"status", true}, {"user", "ann"}}));
}

}  // namespace
}  // namespace zerla::features::dataplane
