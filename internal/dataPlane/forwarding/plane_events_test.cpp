// The plane's events over a real event socket, with the plane installed as the current one.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/task.h"
#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/forwarding/testing/join_test.h"
#include "internal/eventReceiver/event_server.h"
#include "internal/eventReceiver/testing/fake_planes.h"
#include "internal/eventSender/send_event.h"

namespace zerla::forwarding {
namespace {

using json = nlohmann::json;

// Runs an event server on its own task and sends it events as a client would, so the tests see the
// replies that cross the socket and then check the plane itself.
class PlaneEventsTest : public testing::JoinTest {
 protected:
  void SetUp() override {
    JoinTest::SetUp();
    std::filesystem::create_directories(tmp_.Join("tmp/run"));
    server_.emplace(eventReceiver::EventServerOptions{.clock = &clock_});
    serving_.emplace([this](const base::Context&) { server_->Serve(); });
    // Serve runs on another task, so without this wait a test could send before the server
    // listens.
    ASSERT_TRUE(server_->WaitListening(base::seconds(10)));
  }
  void TearDown() override {
    // Shutdown comes first because the serving task is inside Serve and uses server_ until that
    // returns.
    server_->Shutdown();
    serving_.reset();
    JoinTest::TearDown();
  }
  // The lambda captures the fixture and reads plane_ when called, so it must not outlive the test.
  [[nodiscard]] eventReceiver::EventServices WithPlane() {
    return {.current_data_plane = [this] { return plane_; }};
  }

  std::optional<eventReceiver::EventServer> server_;
  std::optional<base::Task> serving_;
};

TEST_F(PlaneEventsTest, JoinOverTheSocketAnswersAnEmptyObject) {
  eventReceiver::testing::ScopedEventServices services(WithPlane());
  cfg::PeerCfg peer = Neighbour("10.1.1.2/24", "192.168.1.0/24");
  auto joined = eventSender::SendEvent(
      {{"event", "DP-NewJoinedPeer"}, {"data", nlohmann::ordered_json(peer)}});
  EXPECT_FALSE(joined.error) << joined.error->Message();
  EXPECT_EQ(joined.reply, json::object());
  EXPECT_EQ(plane_->RevLookup.Load(peer.Id), "10.1.1.2");
  EXPECT_EQ(plane_->PeerTable.Load("192.168.1.0/24"), peer.Id);

  // "enableExit" is text here; the event must answer an error and leave ExitNode false.
  auto exit_node = eventSender::SendEvent(
      {{"event", "DP-ExitNode"}, {"data", {{"enableExit", "yes"}, {"ipAddr", "10.99.0.1/24"}}}});
  ASSERT_TRUE(exit_node.reply.contains("error"));
  EXPECT_FALSE(plane_->ExitNode);
}

TEST_F(PlaneEventsTest, EveryEventWithoutAPlaneAnswersAnError) {
  eventReceiver::testing::ScopedEventServices services({});
  for (const char* event : {"DP-NewJoinedPeer", "DP-RemoveJoinedPeer", "DP-AddForwardingRule",
                            "DP-RemoveForwardingRule", "DP-ExitNode", "DP-RouteToExitNode",
                            "DP-UpdateTunAddr", "DP-GetStatus"}) {
    SCOPED_TRACE(event);
    auto got = eventSender::SendEvent({{"event", event}, {"data", json::object()}});
    // The data is empty too, so this exact text shows that the absent plane is reported rather
    // than a missing field.
    EXPECT_EQ(got.reply, (json{{"error", "data plane is not enabled"}}));
  }
}

}  // namespace
}  // namespace zerla::forwarding
