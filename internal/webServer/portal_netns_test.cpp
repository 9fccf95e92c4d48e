// A LAN device reaches the portal where the redirect sends it: the node's tunnel address with
// the HTTP port, served by the portal-only router, and its login names the device's own address.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/features/testing/recording_data_plane.h"
#include "base/chan.h"
#include "base/testing/assert_ok.h"
#include "base/testing/eventually.h"
#include "base/testing/netns.h"
#include "internal/webServer/portal.h"
#include "internal/webServer/run.h"
#include "internal/webServer/testing/http_exchange.h"

namespace zerla::webServer {
namespace {

using testing::Exchange;
using testing::ParseResponse;
using testing::RequestText;

constexpr char kTunnelAddress[] = "10.99.0.1";
constexpr char kDevice[] = "10.99.0.50";

TEST(WebServerNetnsTest, ALanDeviceGetsThePortalAtTheTunnelAddress) {
  base::testing::NetnsFixture net;
  auto node = net.AddNamespace("node");
  auto lan = net.AddNamespace("lan");
  ASSERT_TRUE(node.has_value() && lan.has_value());
  ASSERT_TRUE(net.AddVeth(*node, "br-lan", *lan, "eth0"));
  ASSERT_TRUE(net.AddAddress(*node, "br-lan", std::string(kTunnelAddress) + "/24"));
  ASSERT_TRUE(net.AddAddress(*lan, "eth0", std::string(kDevice) + "/24"));
  ASSERT_TRUE(net.LinkUp(*node, "br-lan"));
  ASSERT_TRUE(net.LinkUp(*lan, "eth0"));

  features::testing::RecordingDataPlane ops;
  Engine engine;
  engine.Root().GET("/api/v1/known", [](RequestContext& rc) { rc.Text(200, "known"); });
  base::Chan<std::string> changes(0);
  std::unique_ptr<Server> server;
  ASSERT_TRUE(net.Run(*node, [&] {
    auto started = RunHttp(engine, ops, "0", {}, changes);
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    server = std::move(*started);
    server->SetPortalAddress(kTunnelAddress);
  }));
  ASSERT_EQ(server->PortalPort(), server->Port());

  std::string page, login, other;
  auto from_device = [&] {
    page = Exchange(server->Port(), RequestText("GET", "/zerlalink-portal.html"), true,
                    base::seconds(10), kTunnelAddress);
    login = Exchange(
        server->Port(),
        RequestText("POST", std::string(kPortalLoginRoute), "Content-Type: application/json\r\n",
                    R"({"Username":"dev","Password":"pw"})"),
        true, base::seconds(10), kTunnelAddress);
    other = Exchange(server->Port(), RequestText("GET", "/api/v1/known"), true, base::seconds(10),
                     kTunnelAddress);
  };
  ASSERT_TRUE(net.Run(*lan, from_device));
  EXPECT_EQ(ParseResponse(page).status, 200);
  EXPECT_NE(ParseResponse(page).body.find("ZerlaLink Captive Portal"), std::string::npos);
  EXPECT_EQ(ParseResponse(login).body, R"({"status":true})");
  ASSERT_EQ(ops.CallsOf("PortalLogin").size(), 1u);
  EXPECT_EQ(ops.CallsOf("PortalLogin")[0].args["client_ip"], kDevice);
  EXPECT_EQ(ParseResponse(other).status, 404) << "the portal listener has no API";

  // The listener follows the port, and the loopback one still serves the API.
  const int first = server->Port();
  ASSERT_TRUE(changes.Push(base::Background(), "0"));
  ASSERT_TRUE(base::testing::Eventually([&] { return server->Port() != first; }));
  EXPECT_EQ(server->PortalPort(), server->Port());
  std::string moved, api;
  ASSERT_TRUE(net.Run(*lan, [&] {
    moved = Exchange(server->Port(), RequestText("GET", "/assets/portal.css"), true,
                     base::seconds(10), kTunnelAddress);
  }));
  ASSERT_TRUE(
      net.Run(*node, [&] { api = Exchange(server->Port(), RequestText("GET", "/api/v1/known")); }));
  EXPECT_EQ(ParseResponse(moved).status, 200);
  EXPECT_EQ(ParseResponse(api).body, "known");
  server->Stop();
}

}  // namespace
}  // namespace zerla::webServer
