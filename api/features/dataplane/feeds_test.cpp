// The data-plane routes behind a real management server: the two WebSocket feeds on their real
// hubs, their upgrade check, and the server's bound on a body.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "api/features/dataplane/routes.h"
#include "api/features/testing/recording_data_plane.h"
#include "api/middleware/auth_token.h"
#include "base/chan.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "internal/dataPlane/cfg/peers.h"
#include "internal/dataPlane/cfg/testing/temp_store.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/dataPlane/dataPlane/status.h"
#include "internal/dataPlane/dataPlane/status_feed.h"
#include "internal/dataPlane/dataPlane/status_hub.h"
#include "internal/dataPlane/forwarding/notification.h"
#include "internal/dataPlane/p2p/testing/ws_loopback.h"
#include "internal/dataPlane/p2p/websocket_broadcast.h"
#include "internal/webServer/server.h"
#include "internal/webServer/testing/http_exchange.h"

namespace zerla::features::dataplane {
namespace {

using p2p::testing::WsClient;

// A stored neighbour and no plane, so every status report is the store's; the process-wide
// status hub runs for the test's length, the hole-punch hub only when a test runs it.
class DataPlaneFeedsTest : public cfg::testing::TempStoreTest {
 protected:
  void SetUp() override {
    TempStoreTest::SetUp();
    dataPlane::DropCurrentDataPlane();
    // The channel is process-wide. A change left pending by an earlier test could make the new
    // feed send a report that no test expects.
    std::ignore = forwarding::StatusChangedChan().TryPop();
    // Stored before the server starts, so the first report already holds this neighbour.
    ASSERT_TRUE(cfg::SetupPeer2Cfg("add", {.Id = "12D3KooWa", .IpAddr = "10.99.0.2/24"}));
    feed_ = std::make_unique<dataPlane::StatusFeed>(base::Background());

    auto settings = std::make_shared<middleware::AuthSettings>();
    settings->token = {.signing_key = "k", .controller_user = "ctl", .controller_password = "pw"};
    // The origin check is set for the whole engine, while the token check is handed to the route
    // registration, which places it on the protected routes. Both use the same settings.
    engine_.UseForUpgrades(middleware::WebSocketOriginCheck(settings));
    auto api = std::make_shared<DataPlaneAPI>(ops_);
    RegisterDataPlaneRoutes(engine_.Root().Group("/api/v1/dataplane"),
                            middleware::AuthTokenRequired(settings), api);
    auto server = webServer::Server::Start(engine_, "0", changes_, {});
    // Port "0" lets the system pick a free port, so test runs do not collide; Connect asks the
    // server for the number.
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    server_ = std::move(*server);
  }
  void TearDown() override {
    server_.reset();  // every feed's handler ends and unregisters its client
    feed_.reset();
    TempStoreTest::TearDown();
  }

  // Gives a client whose handshake is complete, or null when either the connection or the upgrade
  // fails, so a test must check the pointer before reading.
  std::unique_ptr<WsClient> Connect(std::string_view path) {
    auto client = std::make_unique<WsClient>();
    boost::system::error_code ec;
    client->ws.next_layer().connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(server_->Port())}, ec);
    const std::string host = "127.0.0.1:" + std::to_string(server_->Port());
    if (!ec) client->ws.handshake(host, std::string(path), ec);
    return ec ? nullptr : std::move(client);
  }

  // The feeds are compared as text, so the keys must come in the same order, which ordered_json
  // keeps. With no plane running the report depends on the store alone and can be built again at
  // each comparison.
  static std::string Report() { return nlohmann::ordered_json(dataPlane::GetStatus()).dump(); }

  features::testing::RecordingDataPlane ops_;
  webServer::Engine engine_;
  base::Chan<std::string> changes_{0};
  std::unique_ptr<dataPlane::StatusFeed> feed_;
  std::unique_ptr<webServer::Server> server_;
};

TEST_F(DataPlaneFeedsTest, OpeningTheStatusFeedSendsEveryClientAFreshFullStatus) {
  auto first = Connect("/api/v1/dataplane/status/ws");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Read(), Report());
  auto second = Connect("/api/v1/dataplane/status/ws");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Read(), Report());
  // This is the first client's second message: one came when it connected and this one when the
  // second client did. The reads must follow that order, as each takes one message.
  EXPECT_EQ(first->Read(), Report()) << "the earlier client gets the fresh report too";
  EXPECT_EQ(dataPlane::StatusHub().Clients().size(), 2u);
}

TEST_F(DataPlaneFeedsTest, AHolePunchClientOfAStoppedPlaneGetsTheEventsOfTheNextRun) {
  p2p::WebSocketBroadcast& hub = p2p::HolePunchHub();
  auto client = Connect("/api/v1/dataplane/holepunchevent/ws");
  ASSERT_NE(client, nullptr);
  // The client's handshake can return before the server's handler has registered it, so the count
  // is polled.
  ASSERT_TRUE(base::testing::Eventually([&] { return hub.Clients().size() == 1; }))
      << "registered while no hub loop runs";

  base::WaitGroup wg;
  {
    base::Task run([&](const base::Context& ctx) { hub.Run(ctx, wg); });
    const std::string event = R"({"peer_id":"12D3KooWa","msg":"punched"})";
    // The task may not have reached the hub's loop yet, so the offer is repeated until it is
    // taken. The first success ends the retries, and the client reads one event.
    ASSERT_TRUE(base::testing::Eventually([&] { return hub.Offer(event); }));
    EXPECT_EQ(client->Read(), event);
  }
  // The wait stands after the block so that the task is gone before the test waits for the work
  // the hub put in the group.
  wg.Wait();

  // No hub loop runs any more at this point, so the client's removal has to come from its handler.
  client->Drop();
  EXPECT_TRUE(base::testing::Eventually([&] { return hub.Clients().empty(); }))
      << "the handler unregisters its client as it returns";
}

// A page of another site must not read the feeds through the host's browser: the protected
// feed stops at the token check, the open one at the upgrade's origin check.
TEST_F(DataPlaneFeedsTest, FeedUpgradesFromAForeignOriginNeedAToken) {
  const int port = server_->Port();
  const std::pair<const char*, int> cases[] = {{"/api/v1/dataplane/status/ws", 401},
                                               {"/api/v1/dataplane/holepunchevent/ws", 403}};
  for (const auto& [path, status] : cases) {
    SCOPED_TRACE(path);
    // The request is written by hand because it needs a foreign Origin beside the server's own
    // Host, and because a refused upgrade has to be read as a plain HTTP response. It carries no
    // token.
    const std::string upgrade =
        std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://198.51.100.7\r\n\r\n";
    EXPECT_EQ(webServer::testing::ParseResponse(webServer::testing::Exchange(port, upgrade)).status,
              status);
  }
  // The refused upgrades must also leave nothing behind: a registered client would receive later
  // events.
  EXPECT_TRUE(dataPlane::StatusHub().Clients().empty());
  EXPECT_TRUE(p2p::HolePunchHub().Clients().empty());
}

TEST_F(DataPlaneFeedsTest, ABodyOverTheServersBoundIsRefusedBeforeAnyHandler) {
  // The key and braces add 8 bytes to a number of kMaxRequestBody digits, so the body is just over
  // the bound. It is well-formed JSON, which leaves its size as the reason for the refusal.
  const std::string body = "{\"mtu\":" + std::string(webServer::kMaxRequestBody, '1') + "}";
  const webServer::testing::RawResponse got =
      webServer::testing::ParseResponse(webServer::testing::Exchange(
          server_->Port(),
          webServer::testing::RequestText("POST", "/api/v1/dataplane/mtu",
                                          "Content-Type: application/json\r\n", body)));
  EXPECT_EQ(got.status, 413);
  // An empty call list shows that the refusal came before any operation was reached.
  EXPECT_TRUE(ops_.Calls().empty());
}

}  // namespace
}  // namespace zerla::features::dataplane
