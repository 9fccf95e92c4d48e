// The status report of a running plane, of a stopped one and of none.
#include "internal/dataPlane/dataPlane/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/dataPlane/cfg/node_settings.h"
#include "internal/dataPlane/cfg/own_cfg.h"
#include "internal/dataPlane/cfg/peers.h"
#include "internal/dataPlane/cfg/traffic.h"
#include "internal/dataPlane/forwarding/testing/plane_test.h"
#include "internal/system/platform.h"

namespace zerla::dataPlane {
namespace {

using forwarding::DailyTraffic;
using forwarding::LinkStatus;
using forwarding::NeighborStatus;
using json = nlohmann::ordered_json;

// The IDs in the report's own order, so one comparison checks both who is listed and how they are
// sorted.
std::vector<std::string> Ids(const StatusOutput& out) {
  std::vector<std::string> ids;
  for (const NeighborStatus& n : out.NeighborStatus) ids.push_back(n.Id);
  return ids;
}

// Three stored neighbours, of which only "12D3KooWb" and "12D3KooWc" have link records.
class StatusTest : public forwarding::testing::PlaneTest {
 protected:
  void SetUp() override {
    PlaneTest::SetUp();
    MakePlane();
    // The tests compare the report's ID with this one; if it were empty, a stopped plane could not
    // be told from none.
    ASSERT_FALSE(plane_->Cfg.load()->Id.empty());
    ASSERT_TRUE(cfg::UpdateCfg(cfg::Node{.IpAddr = "10.99.0.1/24"}).has_value());
    plane_->Cfg.update([&](cfg::Cfg& c) { c.IpAddr = "10.99.0.1/24"; });
    // Stored out of order: the report sorts by the text's bytes ("Z" before "a").
    for (const char* id : {"12D3KooWc", "12D3KooWa", "12D3KooWZ"}) {
      ASSERT_TRUE(cfg::SetupPeer2Cfg("add", {.Id = id, .IpAddr = "10.99.0.7/24", .Status = true})
                      .has_value());
    }
    // Only this neighbour has device details, which the offline report must still show.
    ASSERT_TRUE(cfg::SaveDeviceInfo("router-a", "OpenWrt", "12D3KooWa").has_value());
  }
  // Totals and rates all differ (1000 and 2000 against 10 and 20), so a report that mixed up two
  // of the fields would fail. Today's traffic is the caller's, for the node's sums.
  void Link(const std::string& peer, DailyTraffic today) {
    plane_->LinkStatus.Store(peer, LinkStatus{.Tx = 1000,
                                              .Rx = 2000,
                                              .TxPerSec = 10,
                                              .RxPerSec = 20,
                                              .Latency = 5,
                                              .Jitter = 1,
                                              .Status = "direct",
                                              .Protocol = "QUIC",
                                              .EndPoint = "10.200.0.12:4242",
                                              .TunnelIP = "10.99.0.7",
                                              .DailyTraffic = today});
  }
};

// The plane is made but never marked as running, so both rounds must give the stored neighbours;
// only the node's ID differs.
TEST_F(StatusTest, StoppedOrAbsentPlaneReportsEveryStoredNeighbourOffline) {
  Link("12D3KooWa", {.Tx = 5, .Rx = 6});  // a record left behind is not what a stopped plane shows
  // The fields not named here keep their defaults, so comparing the whole struct also checks the
  // numbers that an offline neighbour must not carry over from the link record, such as its 5 and
  // 6 of today's traffic.
  const NeighborStatus offline_a{.Id = "12D3KooWa",
                                 .Status = "offline",
                                 .Protocol = "unknown",
                                 .EndPoint = "unknown",
                                 .TunnelIP = "10.99.0.7",
                                 .OS = "OpenWrt",
                                 .DeviceName = "router-a",
                                 .Quality = "Offline"};
  for (const bool with_plane : {true, false}) {
    SCOPED_TRACE(with_plane ? "stopped plane" : "no plane");
    const StatusOutput out = GetStatusOf(with_plane ? plane_ : nullptr);
    EXPECT_EQ(out.Id, with_plane ? plane_->Cfg.load()->Id : "");
    EXPECT_TRUE(out.Status);
    EXPECT_FALSE(out.NodeStatus.Status);
    EXPECT_EQ(out.NodeStatus.TunnelIP, "10.99.0.1");
    EXPECT_EQ(out.NodeStatus.OS, system::GetOS().text);
    EXPECT_EQ(out.NodeStatus.DeviceName, config::RuntimeConfig().HostName);
    EXPECT_EQ(out.NodeStatus.DailyTraffic, DailyTraffic{});
    EXPECT_EQ(Ids(out), (std::vector<std::string>{"12D3KooWZ", "12D3KooWa", "12D3KooWc"}));
    ASSERT_EQ(out.NeighborStatus.size(), 3u);
    // Index 1 is "12D3KooWa", because 'Z' (0x5A) sorts before 'a' (0x61).
    EXPECT_EQ(out.NeighborStatus[1], offline_a);
    for (const NeighborStatus& n : out.NeighborStatus) {
      EXPECT_EQ(n.Quality, "Offline");
      EXPECT_EQ(n.Status, "offline");
    }
  }
}

TEST_F(StatusTest, RunningPlaneListsOnlyLinkedNeighboursWithTheNodesSums) {
  // Setting the flag is enough for the report to read the link records; no interface or host is
  // started.
  plane_->NodeStatus = true;
  // Past 32 bits once summed.
  Link("12D3KooWc", {.Tx = 3'000'000'000, .Rx = 1});
  // This peer has a link record but was not stored in SetUp, and it is listed all the same. Each
  // of the two Tx values fits in 32 unsigned bits, but their sum of 6,000,000,000 does not (the
  // limit is 4,294,967,295).
  Link("12D3KooWb", {.Tx = 3'000'000'000, .Rx = 2});
  // The stored 4,000,000,000 and 7 must turn up only in the history. Today's sums come from the
  // link records alone, so Rx is 1 + 2 = 3.
  ASSERT_TRUE(cfg::SaveDailyTraffic("12D3KooWc", 4'000'000'000, 7).has_value());
  ASSERT_TRUE(cfg::ResetDailyTraffic().has_value());  // today's row becomes yesterday's

  const StatusOutput out = GetStatusOf(plane_);
  EXPECT_EQ(out.Id, plane_->Cfg.load()->Id);
  EXPECT_TRUE(out.Status);
  EXPECT_TRUE(out.NodeStatus.Status);
  EXPECT_EQ(out.NodeStatus.TunnelIP, "10.99.0.1");
  EXPECT_EQ(Ids(out), (std::vector<std::string>{"12D3KooWb", "12D3KooWc"}))
      << "stored but never linked neighbours are left out";
  EXPECT_EQ(out.NodeStatus.DailyTraffic, (DailyTraffic{.Tx = 6'000'000'000, .Rx = 3}));
  EXPECT_EQ(out.NodeStatus.HistoryDailyTraffic, (DailyTraffic{.Tx = 4'000'000'000, .Rx = 7}));
  ASSERT_EQ(out.NeighborStatus.size(), 2u);
  // The record holds 1000 as the total and 10 as the rate.
  EXPECT_EQ(out.NeighborStatus[0].TX, 10) << "the per-second rate, not the total";
  EXPECT_EQ(out.NeighborStatus[0].RX, 20);
  EXPECT_EQ(out.NeighborStatus[0].Quality, "Good");
}

// The check of the order means something only with ordered_json, which keeps the order of
// insertion; plain nlohmann::json would sort "neighbor_status" before "node_status".
TEST_F(StatusTest, JsonKeysInOrder) {
  const json j = GetStatusOf(nullptr);
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "node_status", "neighbor_status", "status"}));
  EXPECT_EQ(j["status"], true);
  // Without a plane the stored neighbours are listed, so index 0 exists.
  EXPECT_EQ(j["neighbor_status"][0]["quality"], "Offline");
  EXPECT_EQ(j["node_status"]["status"], false);
}

}  // namespace
}  // namespace zerla::dataPlane
