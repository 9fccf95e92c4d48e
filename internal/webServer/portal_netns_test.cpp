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

// Both addresses lie in the same /24, so the device reaches the node directly and neither
// namespace needs a route.
constexpr char kTunnelAddress[] = "10.99.0.1";
constexpr char kDevice[] = "10.99.0.50";

// A node namespace with the tunnel address on its LAN bridge, and a LAN device beside it; the
// HTTP server runs in the node with its portal listener at the tunnel address.
class WebServerNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = net_.AddNamespace("node");
    auto lan = net_.AddNamespace("lan");
    ASSERT_TRUE(node.has_value() && lan.has_value());
    node_ = *node;
    lan_ = *lan;
    ASSERT_TRUE(net_.AddVeth(node_, "br-lan", lan_, "eth0"));
    ASSERT_TRUE(net_.AddAddress(node_, "br-lan", std::string(kTunnelAddress) + "/24"));
    ASSERT_TRUE(net_.AddAddress(lan_, "eth0", std::string(kDevice) + "/24"));
    ASSERT_TRUE(net_.LinkUp(node_, "br-lan"));
    ASSERT_TRUE(net_.LinkUp(lan_, "eth0"));
    // Registered on the full engine only, which lets the tests tell the two listeners apart:
    // loopback answers "known", the tunnel address 404.
    engine_.Root().GET("/api/v1/known", [](RequestContext& rc) { rc.Text(200, "known"); });
  }
  // Port "0" lets the kernel pick a free port, and the portal listener then takes the same number.
  // The address callback is set here whatever `options` holds, so RunHttp does not turn to the
  // store.
  void StartServer(ServerOptions options = {}) {
    options.portal_address = [] { return std::string(kTunnelAddress); };
    ASSERT_TRUE(net_.Run(node_, [&] {
      auto started = RunHttp(engine_, ops_, "0", std::move(options), changes_);
      ASSERT_TRUE(started.has_value()) << started.error().Message();
      server_ = std::move(*started);
    }));
    // The port task places the portal listener after RunHttp has returned. Until then PortalPort()
    // is 0, so a request from the device could come too early.
    ASSERT_TRUE(
        base::testing::Eventually([&] { return server_->PortalPort() == server_->Port(); }));
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  // Members are destroyed from the last to the first: the server goes before the channel, engine
  // and data plane it refers to, and the namespaces go last.
  base::testing::NetnsFixture net_;
  std::string node_, lan_;
  features::testing::RecordingDataPlane ops_;
  Engine engine_;
  base::Chan<std::string> changes_{0};
  std::unique_ptr<Server> server_;
};

TEST_F(WebServerNetnsTest, ALanDeviceGetsThePortalAtTheTunnelAddress) {
  StartServer();

  std::string page, login, other;
  auto from_device = [&] {
    page = Exchange(server_->Port(), RequestText("GET", "/zerlalink-portal.html"), true,
                    base::seconds(10), kTunnelAddress);
    login = Exchange(
        server_->Port(),
        RequestText("POST", std::string(kPortalLoginRoute), "Content-Type: application/json\r\n",
                    R"({"Username":"dev","Password":"pw"})"),
        true, base::seconds(10), kTunnelAddress);
    other = Exchange(server_->Port(), RequestText("GET", "/api/v1/known"), true, base::seconds(10),
                     kTunnelAddress);
  };
  ASSERT_TRUE(net_.Run(lan_, from_device));
  EXPECT_EQ(ParseResponse(page).status, 200);
  EXPECT_NE(ParseResponse(page).body.find("ZerlaLink Captive Portal"), std::string::npos);
  EXPECT_EQ(ParseResponse(login).body, R"({"status":true})");
  ASSERT_EQ(ops_.CallsOf("PortalLogin").size(), 1u);
  // The login body names no address, so this one can only come from the connection's peer.
  EXPECT_EQ(ops_.CallsOf("PortalLogin")[0].args["client_ip"], kDevice);
  EXPECT_EQ(ParseResponse(other).status, 404) << "the portal listener has no API";

  // The listener follows the port, and the loopback one still serves the API.
  const int first = server_->Port();
  // The channel is unbuffered, so the push waits for the port task to take it. The new main
  // listener opens while the old one still holds its port, so "0" has to yield a different number.
  ASSERT_TRUE(changes_.Push(base::Background(), "0"));
  ASSERT_TRUE(base::testing::Eventually([&] { return server_->Port() != first; }));
  // ChangePort holds the listener lock over the whole swap, so once Port() shows the new number
  // the portal listener has been placed too.
  EXPECT_EQ(server_->PortalPort(), server_->Port()) << "moved with the port";
  std::string moved, api;
  ASSERT_TRUE(net_.Run(lan_, [&] {
    moved = Exchange(server_->Port(), RequestText("GET", "/assets/portal.css"), true,
                     base::seconds(10), kTunnelAddress);
  }));
  ASSERT_TRUE(net_.Run(
      node_, [&] { api = Exchange(server_->Port(), RequestText("GET", "/api/v1/known")); }));
  EXPECT_EQ(ParseResponse(moved).status, 200);
  EXPECT_EQ(ParseResponse(api).body, "known");
}

TEST_F(WebServerNetnsTest, LanDevicesCannotCrowdOutTheApi) {
  // The limit counts for each kind of listener: one portal connection and one main connection may
  // be open together.
  StartServer({.max_connections = 1});
  base::UniqueFd held, refused;
  ASSERT_TRUE(net_.Run(lan_, [&] {
    held = testing::Connect(kTunnelAddress, server_->Port());
    // The kernel completes a handshake before the accept loop counts the connection, so a refusal
    // shows as a quick close and not as a failed connect.
    ASSERT_TRUE(base::testing::Eventually([&] {
      refused = testing::Connect(kTunnelAddress, server_->Port());
      return testing::ClosedWithin(refused.get(), base::seconds(1));
    }));
  }));
  // At least one, since the polling above may connect and be refused more than once.
  EXPECT_GE(server_->RefusedConnections(), 1u);
  std::string api;
  // The held device connection fills the portal's only slot, yet the main listener counts just its
  // own kind and still has room.
  ASSERT_TRUE(net_.Run(
      node_, [&] { api = Exchange(server_->Port(), RequestText("GET", "/api/v1/known")); }));
  EXPECT_EQ(ParseResponse(api).body, "known");
}

}  // namespace
}  // namespace zerla::webServer
