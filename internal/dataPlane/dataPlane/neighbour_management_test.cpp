/*
 * These tests drive AddNeighbor, EditNeighbor and DeleteNeighbor over a stored list of two
 * neighbours, one started and one stopped. They compare up to three views of the result: the
 * events recorded by the fixture, the rows left in the store, and the Peers of the current plane.
 * SetUp stores the two rows before each test, and the table tests put them back with Store("edit")
 * between cases. Some tests read Events() more than once and expect only what was sent since the
 * previous read. Failures are injected by event number with FailAt.
 */
#include "internal/dataPlane/dataPlane/neighbour_management.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/dataPlane/cfg/node_settings.h"
#include "internal/dataPlane/cfg/peers.h"
#include "internal/dataPlane/dataPlane/testing/management_fixture.h"

namespace zerla::dataPlane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Stored: "a" started at 10.0.0.2, "b" stopped at 10.0.0.3, both with LAN 192.168.2.0/24.
class NeighbourManagementTest : public testing::ManagementFixture {
 protected:
  void SetUp() override {
    ManagementFixture::SetUp();
    // A fatal failure inside the base SetUp returns only from that function, so without this check
    // the rows would be stored on a fixture that is not ready.
    if (HasFatalFailure()) return;
    Store("add");
  }
  // Puts "a" and "b" back as they were, without events.
  static void Store(const char* action) {
    for (auto [id, address, status] :
         {std::tuple{"a", "10.0.0.2/24", true}, std::tuple{"b", "10.0.0.3/24", false}}) {
      // An ASSERT in a helper ends only the helper: the test is marked failed, but its body goes
      // on after Store returns.
      ASSERT_TRUE(cfg::SetupPeer2Cfg(
          action, {.Id = id, .IpAddr = address, .LAN = std::string(kLan), .Status = status}));
    }
  }
  static cfg::Node NodeOf(const char* id, const char* address, std::vector<std::string> lan) {
    return {.IpAddr = address, .Id = id, .LAN = std::move(lan)};
  }
  // Each call as "handler id address status".
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const std::string& call : Calls()) {
      const auto space = call.find(' ');
      const auto data = nlohmann::json::parse(call.substr(space + 1));
      out.push_back(call.substr(0, space) + " " + data.value("id", "") + " " +
                    data.value("ip_addr", "") + (data.value("status", false) ? " on" : " off"));
    }
    return out;
  }
  static std::vector<std::string> StoredIds() {
    std::vector<std::string> ids;
    for (const cfg::PeerCfg& peer : cfg::GetPeerCfgList()) ids.push_back(peer.Id);
    return ids;
  }
  std::vector<std::string> LivePeerIds() const {
    std::vector<std::string> ids;
    for (const cfg::PeerCfg& peer : *dp_->Peers.load()) ids.push_back(peer.Id);
    return ids;
  }

  static constexpr std::string_view kLan = "192.168.2.0/24";
};

TEST_F(NeighbourManagementTest, EmptyListDeletesEveryNeighbourWithTheirExchangedSettings) {
  // Gives "a" some data first, so that the empty DeviceInfo at the end shows a deletion and not
  // data that never existed.
  ASSERT_TRUE(cfg::SaveDeviceInfo("phone", "android", "a"));
  ASSERT_TRUE(AddNeighbor({}).has_value());
  // The stopped neighbour leaves as well, and each leave carries the status its row had.
  EXPECT_THAT(Events(), ElementsAre("EventRemoveJoinedPeer a 10.0.0.2/24 on",
                                    "EventRemoveJoinedPeer b 10.0.0.3/24 off"));
  EXPECT_THAT(StoredIds(), IsEmpty());
  EXPECT_THAT(LivePeerIds(), IsEmpty());
  EXPECT_EQ(cfg::GetDeviceInfo("a"), cfg::DeviceInfo{});
}

TEST_F(NeighbourManagementTest, OnlyMovedNeighboursLeaveAndJoinAgain) {
  const std::vector<std::string> other_lan{"192.168.9.0/24"};
  struct Case {
    const char* name;
    cfg::Node node;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"started, new LAN",
       NodeOf("a", "10.0.0.2/24", other_lan),
       {"EventRemoveJoinedPeer a 10.0.0.2/24 on", "EventNewJoinedPeer a 10.0.0.2/24 on"}},
      {"stopped, new LAN", NodeOf("b", "10.0.0.3/24", other_lan), {}},
      {"stopped, new address",
       NodeOf("b", "10.0.0.30/24", {std::string(kLan)}),
       {"EventRemoveJoinedPeer b 10.0.0.3/24 off", "EventNewJoinedPeer b 10.0.0.30/24 off"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store("edit");
    // The nodes given carry no status, so the one expected afterwards can come only from this
    // stored row.
    const cfg::PeerCfg before = cfg::GetPeerCfg(c.node.Id);
    // Through both doors: the whole list, and the one neighbour.
    std::vector<cfg::Node> all = {NodeOf("a", "10.0.0.2/24", {std::string(kLan)}),
                                  NodeOf("b", "10.0.0.3/24", {std::string(kLan)}), c.node};
    // The list holds the case's ID twice, first unchanged and last as changed. For "a" with the
    // new LAN that is a, b, a: the last one wins, giving one leave and one join instead of two
    // rounds.
    ASSERT_TRUE(AddNeighbor(all).has_value());
    EXPECT_EQ(Events(), c.events);
    const cfg::PeerCfg after = cfg::GetPeerCfg(c.node.Id);
    EXPECT_EQ(after.IpAddr, c.node.IpAddr);
    EXPECT_EQ(after.Status, before.Status);
    // Undoes the first call, so that EditNeighbor starts from the same rows and its result can be
    // compared with `after` as a whole.
    Store("edit");
    ASSERT_TRUE(EditNeighbor(c.node.Id, c.node).has_value());
    EXPECT_EQ(Events(), c.events);
    EXPECT_EQ(cfg::GetPeerCfg(c.node.Id), after);
  }
}

TEST_F(NeighbourManagementTest, NewNeighboursJoinStartedAndALaterDuplicateWins) {
  // "a" and "b" are listed again unchanged: left out they would be deleted, and as they are they
  // cause no event.
  ASSERT_TRUE(AddNeighbor({NodeOf("a", "10.0.0.2/24", {std::string(kLan)}),
                           NodeOf("b", "10.0.0.3/24", {std::string(kLan)}),
                           NodeOf("c", "10.0.0.4/24", {}), NodeOf("c", "10.0.0.5/24", {})}));
  EXPECT_THAT(Events(), ElementsAre("EventNewJoinedPeer c 10.0.0.5/24 on"));
  EXPECT_THAT(StoredIds(), ElementsAre("a", "b", "c"));
  EXPECT_THAT(LivePeerIds(), ElementsAre("a", "b", "c"));
}

TEST_F(NeighbourManagementTest, ExitConflictChangesNothing) {
  cfg::Node conflict = NodeOf("c", "10.0.0.4/24", {});
  conflict.ExitNode = true;
  conflict.RouteToExit = "10.0.0.2";
  // The list leaves out "a" and "b", so a check made after the deletions had begun would show here
  // as missing rows.
  auto added = AddNeighbor({conflict});
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().Message(),
            "'exit_node' cannot be true while 'route_to_exit' is not empty");
  EXPECT_THAT(Events(), IsEmpty());
  EXPECT_THAT(StoredIds(), ElementsAre("a", "b"));
}

TEST_F(NeighbourManagementTest, FailedEventStopsWithTheEarlierNeighboursChanged) {
  // Neighbours no longer listed are handled before new ones: event 1 is the leave of "a", event 2
  // that of "b", and the join of "c" would have been event 3.
  events_->FailAt(2, "link busy");
  auto added = AddNeighbor({NodeOf("c", "10.0.0.4/24", {})});
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().Message(), "error: link busy");
  // "a" left and is gone; "b" is deleted, its leave failed, and "c" was never reached.
  EXPECT_THAT(Events(), ElementsAre("EventRemoveJoinedPeer a 10.0.0.2/24 on",
                                    "EventRemoveJoinedPeer b 10.0.0.3/24 off"));
  EXPECT_THAT(StoredIds(), IsEmpty());
}

TEST_F(NeighbourManagementTest, EditOfAnUnknownNeighbourChangesNothing) {
  auto edited = EditNeighbor("z", NodeOf("z", "10.0.0.9/24", {}));
  ASSERT_FALSE(edited.has_value());
  EXPECT_EQ(edited.error().Message(), "neighbor z does not exist");
  EXPECT_THAT(Events(), IsEmpty());
  EXPECT_THAT(StoredIds(), ElementsAre("a", "b"));
}

TEST_F(NeighbourManagementTest, DeleteLeavesThenRemoves) {
  ASSERT_TRUE(DeleteNeighbor("a").has_value());
  EXPECT_THAT(Events(), ElementsAre("EventRemoveJoinedPeer a 10.0.0.2/24 on"));
  EXPECT_THAT(StoredIds(), ElementsAre("b"));
  EXPECT_THAT(LivePeerIds(), ElementsAre("b"));
  // A refused leave keeps the neighbour stored.
  events_->FailAt(1, "no");
  // Here the leave comes before the deletion, unlike in AddNeighbor, where the row of "b" is gone
  // although its leave failed.
  ASSERT_FALSE(DeleteNeighbor("b").has_value());
  EXPECT_THAT(StoredIds(), ElementsAre("b"));
}

// A stopped plane arms no link expiry: an expire time that has passed, given while the plane is
// stopped, stops the stored link at once; one still to come, or a running plane, leave it.
TEST_F(NeighbourManagementTest, PassedExpiryGivenWhileStoppedStopsTheLinkAtOnce) {
  struct Case {
    const char* name;
    bool running;
    const char* expire_time;
    bool started_after;
  };
  const Case cases[] = {
      {"stopped, passed", false, "2001-01-01 00:00:00 +0000 UTC", false},
      {"stopped, still to come", false, "2199-01-01 00:00:00 +0000 UTC", true},
      {"running: the plane's own timer", true, "2001-01-01 00:00:00 +0000 UTC", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for each case: the first one leaves "a" stopped, and the second expects it to be
    // started.
    Store("edit");
    dp_->NodeStatus = c.running;
    // Address and LAN equal the stored ones, so the expire time is the only difference from the
    // row.
    cfg::Node node = NodeOf("a", "10.0.0.2/24", {"192.168.2.0/24"});
    node.ExpireTime = c.expire_time;
    ASSERT_TRUE(EditNeighbor("a", node).has_value());
    EXPECT_EQ(cfg::GetPeerCfg("a").Status, c.started_after);
    EXPECT_EQ(cfg::GetPeerCfg("a").ExpireTime, c.expire_time);
  }
}

}  // namespace
}  // namespace zerla::dataPlane
