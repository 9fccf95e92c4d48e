// The status feed end to end inside the process: the hub's loop with its receiver of the
// status-changed notification, and the loopback server of the two WebSocket routes.
#include "internal/dataPlane/dataPlane/status_routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/task.h"
#include "base/testing/eventually.h"
#include "base/testing/process_counts.h"
#include "internal/dataPlane/cfg/node_settings.h"
#include "internal/dataPlane/cfg/peers.h"
#include "internal/dataPlane/cfg/testing/temp_store.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/dataPlane/dataPlane/status_feed.h"
#include "internal/dataPlane/dataPlane/status_hub.h"
#include "internal/dataPlane/forwarding/notification.h"
#include "internal/dataPlane/p2p/testing/ws_loopback.h"
#include "internal/logger/testing/scoped_capture.h"

namespace zerla::dataPlane {
namespace {

using p2p::testing::WsClient;
using json = nlohmann::ordered_json;

// A stored neighbour, no plane: every report is the store's. The process-wide hub runs with its
// receiver for the test's length, and the route server listens on a port of its own.
class StatusFeedTest : public cfg::testing::TempStoreTest {
 protected:
  void SetUp() override {
    TempStoreTest::SetUp();
    DropCurrentDataPlane();
    std::ignore = forwarding::StatusChangedChan().TryPop();
    ASSERT_TRUE(cfg::SetupPeer2Cfg("add", {.Id = "12D3KooWa", .IpAddr = "10.99.0.2/24"}));
    feed_ = std::make_unique<StatusFeed>(base::Background());
    auto server = RouteServer::Listen(0);
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    server_ = std::move(*server);
  }
  void TearDown() override {
    server_.reset();  // every route unregisters its client
    feed_.reset();
    TempStoreTest::TearDown();
  }

  // A client of `path`, upgraded; null when the upgrade failed (its error in `error`).
  std::unique_ptr<WsClient> Connect(std::string_view path, std::string* error = nullptr) {
    auto client = std::make_unique<WsClient>();
    boost::system::error_code ec;
    client->ws.next_layer().connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(server_->Port())}, ec);
    if (!ec) client->ws.handshake("127.0.0.1", std::string(path), ec);
    if (error) *error = ec.message();
    return ec ? nullptr : std::move(client);
  }

  // The report now, as the feed encodes it.
  static std::string Report() { return json(GetStatus()).dump(); }

  std::unique_ptr<StatusFeed> feed_;
  std::unique_ptr<RouteServer> server_;
};

TEST_F(StatusFeedTest, NewClientGetsAFullReportAtOnceAndEveryClientAFreshOne) {
  auto first = Connect(kStatusRoute);
  ASSERT_NE(first, nullptr);
  const std::optional<std::string> got = first->Read();
  ASSERT_TRUE(got.has_value()) << "no report without a change";
  EXPECT_EQ(*got, Report());
  EXPECT_EQ(json::parse(*got)["neighbor_status"][0]["status"], "offline");

  auto second = Connect(kStatusRoute);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Read(), Report());
  EXPECT_EQ(first->Read(), Report()) << "a new client refreshes every client";
}

TEST_F(StatusFeedTest, WithoutClientsReportsPassThroughTheHubAndVanish) {
  logger::testing::ScopedCapture capture;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(forwarding::StatusChangedChan().Push(base::Background(), std::monostate{}));
    ASSERT_TRUE(base::testing::Eventually([&] {
      return capture.Count({"Broadcasted status update to 0 clients", "send_status_websocket"}) ==
             i + 1;
    }));
  }
  EXPECT_EQ(capture.Count({"Received status update signal", "get_status_websocket"}), 3);

  auto client = Connect(kStatusRoute);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Read(), Report()) << "its own report";
  EXPECT_EQ(client->Read(base::milliseconds(300)), std::nullopt) << "nothing kept from before";
}

// A stored name that is no UTF-8 (as a peer may send it) cannot be encoded: the clients are
// still told that something changed.
TEST_F(StatusFeedTest, ReportThatCannotBeEncodedIsSentEmpty) {
  ASSERT_TRUE(cfg::SaveDeviceInfo("router\xff", "OpenWrt", "12D3KooWa").has_value());
  auto client = Connect(kStatusRoute);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Read(), "");
}

TEST_F(StatusFeedTest, HolePunchRouteSubscribesUntilTheClientGoesAndOtherPathsAre404) {
  auto client = Connect(kHolePunchEventRoute);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(base::testing::Eventually([] { return p2p::HolePunchHub().Clients().size() == 1; }));
  client->Drop();
  EXPECT_TRUE(base::testing::Eventually([] { return p2p::HolePunchHub().Clients().empty(); }));

  std::string error;
  EXPECT_EQ(Connect("/api/v1/dataplane/nothing/ws", &error), nullptr);
  EXPECT_EQ(error, "The WebSocket handshake was declined by the remote peer");
  EXPECT_NE(Connect(kStatusRoute), nullptr) << "the server still serves";
}

TEST_F(StatusFeedTest, StopClosesTheClientsStillRegisteredAndTheNextFeedServesNewOnes) {
  auto client = Connect(kStatusRoute);
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(client->Read(), Report());
  feed_->Stop();
  EXPECT_EQ(client->Read(), std::nullopt) << "the connection is closed";
  EXPECT_TRUE(StatusHub().Clients().empty());
  feed_->Stop();  // a second stop has nothing left to do

  feed_ = std::make_unique<StatusFeed>(base::Background());
  auto next = Connect(kStatusRoute);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->Read(), Report());
}

// Each start and stop takes its threads along, and a client that registered while the feed ran
// is closed at the stop rather than left to a hub that no longer writes to it. A fresh store
// answers a report that a stray signal may ask for.
class StatusFeedCycleTest : public cfg::testing::TempStoreTest {};

TEST_F(StatusFeedCycleTest, TwentyStartsAndStopsLeaveNoThreadAndCloseTheRegisteredClient) {
  p2p::testing::WsListener listener;
  std::ignore = forwarding::StatusChangedChan().TryPop();
  { StatusFeed warm_up(base::Background()); }  // the real clock's timer thread stays
  const base::testing::ProcessCounts before = base::testing::ProcessCounts::Now();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto client = listener.Connect();
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    StatusFeed feed(base::Background());
    StatusHub().AddClient((*client)->server);
    feed.Stop();
    EXPECT_TRUE((*client)->server->IsClosed());
    EXPECT_TRUE(StatusHub().Clients().empty());
  }
  EXPECT_TRUE(base::testing::NoSocketOrThreadLeft(before));
}

}  // namespace
}  // namespace zerla::dataPlane
