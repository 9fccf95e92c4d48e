/*
 * Runs the link commands against a real event server and a temporary store, then checks both the
 * events that arrived and the status left in the store. The fixture's dispatch function stands in
 * for the plane: it writes down each request and answers with an error for one chosen neighbour.
 * Each test begins with b started and a and c stopped.
 */
#include "internal/dataPlane/dataPlane/links.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/sync.h"
#include "base/task.h"
#include "internal/dataPlane/cfg/peers.h"
#include "internal/dataPlane/cfg/testing/temp_store.h"
#include "internal/eventReceiver/event_server.h"

namespace zerla::dataPlane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The link commands against the daemon's event server on a temporary root, which records each
// event with its neighbour and fails the events for `failing_`.
class LinksTest : public cfg::testing::TempStoreTest {
 protected:
  // The server must be listening before a test sends its first event, hence the wait of up to 10
  // seconds. The neighbours are put straight into the store, which adds nothing to the recorded
  // events.
  void SetUp() override {
    TempStoreTest::SetUp();
    server_ = std::make_unique<eventReceiver::EventServer>(
        eventReceiver::EventServerOptions{.dispatch = [this](const nlohmann::json& request) {
          const std::string id = request["data"].value("id", "");
          std::lock_guard lock(mu_);
          // The on or off part is the status inside the event, which is the one from before the
          // change, so a join reads "off" and a leave "on".
          events_.push_back(request.value("event", "") + " " + id + " " +
                            (request["data"].value("status", false) ? "on" : "off"));
          return nlohmann::json{{"error", id == failing_ ? "no such link" : ""}};
        }});
    serve_ = std::make_unique<base::Task>([this](const base::Context&) { server_->Serve(); });
    ASSERT_TRUE(server_->WaitListening(base::seconds(10)));
    for (auto [id, status] : {std::pair{"a", false}, std::pair{"b", true}, std::pair{"c", false}}) {
      ASSERT_TRUE(cfg::SetupPeer2Cfg("add", {.Id = id, .IpAddr = "10.99.0.2", .Status = status}));
    }
  }
  // Shutdown comes before the task is dropped, because the task's whole body is the Serve call.
  void TearDown() override {
    server_->Shutdown();
    serve_.reset();
    TempStoreTest::TearDown();
  }
  static Link Of(std::initializer_list<const char*> ids) {
    Link link{.Id = "self"};
    for (const char* id : ids) link.Neighbor.push_back({.Id = id});
    return link;
  }
  // Takes the record and empties it, so each check sees only the events since the previous one.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  static bool Started(const char* id) { return cfg::GetPeerCfg(id).Status; }

  std::unique_ptr<eventReceiver::EventServer> server_;
  std::unique_ptr<base::Task> serve_;
  // Guards events_, which the server's dispatch fills while the test reads it.
  base::Mutex mu_;
  std::vector<std::string> events_;
  std::string failing_;
};

// Stopping a changes nothing and sends nothing, so only its join appears; b is on, so it leaves
// first and then joins.
TEST_F(LinksTest, RestartJoinsAStoppedNeighbourAndRejoinsAStartedOne) {
  ASSERT_TRUE(Restart(Of({"a"})).has_value());
  EXPECT_THAT(Events(), ElementsAre("DP-NewJoinedPeer a off"));
  EXPECT_TRUE(Started("a"));
  ASSERT_TRUE(Restart(Of({"b"})).has_value());
  EXPECT_THAT(Events(), ElementsAre("DP-RemoveJoinedPeer b on", "DP-NewJoinedPeer b off"));
  EXPECT_TRUE(Started("b"));
}

TEST_F(LinksTest, StartAndStopTellThePlaneOnlyOfChanges) {
  ASSERT_TRUE(Start(Of({"a", "b"})).has_value());
  EXPECT_THAT(Events(), ElementsAre("DP-NewJoinedPeer a off"));
  ASSERT_TRUE(Stop(Of({"a", "c"})).has_value());
  EXPECT_THAT(Events(), ElementsAre("DP-RemoveJoinedPeer a on"));
  EXPECT_FALSE(Started("a"));
  EXPECT_TRUE(Started("b"));
  EXPECT_FALSE(Started("c"));
}

// The event for c is recorded before its error goes back, so it shows up in the list; b comes
// after the failure and is not reached.
TEST_F(LinksTest, AFailureAtTheSecondNeighbourKeepsTheFirstChanged) {
  failing_ = "c";
  auto started = Start(Of({"a", "c", "b"}));
  ASSERT_FALSE(started.has_value());
  EXPECT_THAT(started.error().Message(), HasSubstr("no such link"));
  EXPECT_THAT(Events(), ElementsAre("DP-NewJoinedPeer a off", "DP-NewJoinedPeer c off"));
  EXPECT_TRUE(Started("a"));
  EXPECT_TRUE(Started("c")) << "stored before the event failed";
}

}  // namespace
}  // namespace zerla::dataPlane
