/*
 * Checks the per-node settings against a temporary database: exit node mode, LAN subnet sharing,
 * route to exit, device info and pending tasks. The tests save, read, list and remove through the
 * public functions, then look at the tables directly, because a getter alone would not show
 * duplicate parents or orphaned child rows. LAN subnets hang on their sharing row, and an exit
 * node and its subnets hang on their route row, through the parent's ID. The counts are exact, so
 * they hold only when a test starts from empty tables.
 */
#include "internal/dataPlane/cfg/node_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dataPlane/cfg/peers.h"
#include "internal/dataPlane/cfg/testing/temp_store.h"

namespace zerla::cfg {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class NodeSettingsTest : public testing::TempStoreTest {
 protected:
  // `id` is bound to the one placeholder in `where`, so a condition passed here needs exactly one
  // question mark. Parent tables are counted by "id", child tables by the column that names their
  // parent.
  template <typename R>
  int64_t RowsOf(std::string_view where, const std::string& id) {
    return Db()->Count<R>(where, {id}).value();
  }
};

TEST_F(NodeSettingsTest, ReadsOfAnUnknownNodeStoreTheDefaults) {
  // The read has a side effect: the first call for an unknown ID inserts the default row, so the
  // count after it is 1 and not 0.
  EXPECT_EQ(GetExitNode("peer-a").value(), false);
  EXPECT_EQ(RowsOf<ExitNodeModeDB>("id = ?", "peer-a"), 1);

  EXPECT_EQ(GetLANSubnetSharing("peer-a").value(), LANSubnetSharing{});
  EXPECT_EQ(RowsOf<LANSubnetSharingDB>("id = ?", "peer-a"), 1);

  EXPECT_EQ(GetRouteToExit("peer-a").value(), RouteToExit{});
  EXPECT_EQ(RowsOf<RouteToExitDB>("id = ?", "peer-a"), 1);
  // A default route also brings its exit node child, with empty texts, so the child row exists
  // before anyone has saved a route.
  auto exit_nodes = Db()->Where<ExitNodeDB>("route_to_exit_id = ?", {"peer-a"});
  ASSERT_TRUE(exit_nodes.has_value());
  ASSERT_EQ(exit_nodes->size(), 1u);
  EXPECT_EQ(exit_nodes->front().DeviceName, "");
  EXPECT_EQ(exit_nodes->front().Ip, "");
}

TEST_F(NodeSettingsTest, SavesReplaceTheValuesAndTheChildRows) {
  // The last save for a node wins, and the later true for peer-b must not change the false of
  // peer-a.
  ASSERT_TRUE(SaveExitNode(true, "peer-a").has_value());
  ASSERT_TRUE(SaveExitNode(false, "peer-a").has_value());
  ASSERT_TRUE(SaveExitNode(true, "peer-b").has_value());
  EXPECT_EQ(GetExitNode("peer-a").value(), false);
  EXPECT_EQ(GetExitNode("peer-b").value(), true);

  const std::vector<LANSubnet> two = {{"192.168.1.0/24", true}, {"192.168.2.0/24", false}};
  ASSERT_TRUE(SaveLANSubnetSharing(true, two, "peer-a").has_value());
  EXPECT_EQ(GetLANSubnetSharing("peer-a").value(), (LANSubnetSharing{true, two}));
  // One subnet follows two. A save that only added rows would leave three for peer-a; the count of
  // 1 below shows that the old ones went.
  ASSERT_TRUE(SaveLANSubnetSharing(false, {{"10.9.0.0/16", true}}, "peer-a").has_value());
  EXPECT_EQ(GetLANSubnetSharing("peer-a").value(),
            (LANSubnetSharing{false, {{"10.9.0.0/16", true}}}));
  EXPECT_EQ(RowsOf<LANSubnetDB>("lan_subnet_sharing_id = ?", "peer-a"), 1);

  ASSERT_TRUE(SaveRouteToExit(true, "home", "10.0.0.1", {"0.0.0.0/1", "128.0.0.0/1"}, "peer-a")
                  .has_value());
  // The second save changes the exit node and shrinks the subnets from two to one, so both child
  // tables are checked for leftovers of the first.
  ASSERT_TRUE(SaveRouteToExit(true, "home-2", "10.0.0.3", {"10.0.0.0/8"}, "peer-a").has_value());
  RouteToExit route = GetRouteToExit("peer-a").value();
  EXPECT_TRUE(route.enable);
  EXPECT_EQ(route.exit_node, (ExitNode{"home-2", "10.0.0.3"}));
  EXPECT_THAT(route.subnets, ElementsAre("10.0.0.0/8"));
  EXPECT_EQ(RowsOf<ExitNodeDB>("route_to_exit_id = ?", "peer-a"), 1);
  EXPECT_EQ(RowsOf<RouteSubnetDB>("route_to_exit_id = ?", "peer-a"), 1);
}

TEST_F(NodeSettingsTest, ListsCarryTheirChildRows) {
  ASSERT_TRUE(SaveLANSubnetSharing(true, {{"192.168.1.0/24", true}}, "peer-a").has_value());
  // A node that shares no subnets must still be listed, and must not pick up the subnet of peer-a.
  ASSERT_TRUE(SaveLANSubnetSharing(true, {}, "peer-b").has_value());
  ASSERT_TRUE(SaveRouteToExit(true, "home", "10.0.0.1", {"10.1.0.0/16"}, "peer-a").has_value());

  auto sharing = GetLANSubnetSharingList();
  ASSERT_TRUE(sharing.has_value());
  ASSERT_EQ(sharing->size(), 2u);
  // The index checks need peer-a in front of peer-b, which both the key order and the order of the
  // saves give here.
  EXPECT_EQ(sharing->at(0).Id, "peer-a");
  ASSERT_EQ(sharing->at(0).Subnets.size(), 1u);
  EXPECT_EQ(sharing->at(0).Subnets[0].Subnet, "192.168.1.0/24");
  EXPECT_THAT(sharing->at(1).Subnets, IsEmpty());

  auto routes = GetRouteToExitList();
  ASSERT_TRUE(routes.has_value());
  ASSERT_EQ(routes->size(), 1u);
  EXPECT_EQ(routes->at(0).ExitNode.Ip, "10.0.0.1");
  ASSERT_EQ(routes->at(0).Subnets.size(), 1u);
  EXPECT_EQ(routes->at(0).Subnets[0].Subnet, "10.1.0.0/16");

  // No exit node mode was saved, so this list is empty although the stored route has an exit node
  // row of its own.
  EXPECT_EQ(ExitNodeList().value().size(), 0u);
}

TEST_F(NodeSettingsTest, RemovalsTakeTheChildRowsAlong) {
  ASSERT_TRUE(SaveLANSubnetSharing(true, {{"192.168.1.0/24", true}}, "peer-a").has_value());
  ASSERT_TRUE(SaveRouteToExit(true, "home", "10.0.0.1", {"10.1.0.0/16"}, "peer-a").has_value());
  // The control: peer-b has the same device name and address as peer-a, so a removal that matched
  // on anything but the node ID would take its rows too.
  ASSERT_TRUE(SaveRouteToExit(true, "home", "10.0.0.1", {"10.2.0.0/16"}, "peer-b").has_value());
  ASSERT_TRUE(SaveExitNode(true, "peer-a").has_value());
  ASSERT_TRUE(SaveDeviceInfo("box", "Linux", "peer-a").has_value());

  ASSERT_TRUE(RemoveLANSubnetSharing("peer-a").has_value());
  ASSERT_TRUE(RemoveRouteToExit("peer-a").has_value());
  ASSERT_TRUE(RemoveExitNode("peer-a").has_value());
  ASSERT_TRUE(RemoveDeviceInfo("peer-a").has_value());
  EXPECT_EQ(RowsOf<LANSubnetDB>("lan_subnet_sharing_id = ?", "peer-a"), 0);
  EXPECT_EQ(RowsOf<ExitNodeDB>("route_to_exit_id = ?", "peer-a"), 0);
  EXPECT_EQ(RowsOf<RouteSubnetDB>("route_to_exit_id = ?", "peer-a"), 0);
  EXPECT_EQ(RowsOf<RouteSubnetDB>("route_to_exit_id = ?", "peer-b"), 1);
  EXPECT_THAT(ExitNodeList().value(), IsEmpty());
  EXPECT_THAT(GetDeviceInfoList().value(), IsEmpty());
  // Deleted outright: nothing is left behind to collide with the next save.
  auto all = Db()->Query("SELECT count(*) FROM dataplane_route_to_exit");
  ASSERT_TRUE(all.has_value());
  // The count is row 0, column 0 of the result. Two routes were saved and one removed, so just the
  // row of peer-b remains.
  EXPECT_EQ(std::get<int64_t>(all->at(0).at(0).Data()), 1);
}

TEST_F(NodeSettingsTest, DeviceInfoFallsBackToTheNeighbour) {
  // Three stages for one ID: nothing known gives the empty record, a stored neighbour then
  // supplies name and OS, and device info saved for the node takes precedence over the neighbour
  // from there on.
  EXPECT_EQ(GetDeviceInfo("peer-a"), DeviceInfo{});
  ASSERT_TRUE(
      SetupPeer2Cfg("add", PeerSetup{.Id = "peer-a", .DeviceName = "branch", .OS = "OpenWrt"})
          .has_value());
  EXPECT_EQ(GetDeviceInfo("peer-a"), (DeviceInfo{"branch", "OpenWrt"}));
  ASSERT_TRUE(SaveDeviceInfo("renamed", "Linux", "peer-a").has_value());
  ASSERT_TRUE(SaveDeviceInfo("renamed-again", "Linux", "peer-a").has_value());
  EXPECT_EQ(GetDeviceInfo("peer-a"), (DeviceInfo{"renamed-again", "Linux"}));
  EXPECT_EQ(GetDeviceInfoList().value().size(), 1u);
}

TEST_F(NodeSettingsTest, APendingTaskIsOneRowPerNode) {
  // Unlike the settings reads in the first test, this one reports a missing row as an error and
  // does not create it.
  auto none = GetAgentToAgentPendingTask("peer-a");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "record not found");

  // Three saves for two nodes must leave two rows: repeating the save for peer-a neither adds a
  // second one nor gets in the way of the later removal.
  SaveAgentToAgentPendingTask("peer-a");
  SaveAgentToAgentPendingTask("peer-a");
  SaveAgentToAgentPendingTask("peer-b");
  EXPECT_EQ(GetAgentToAgentPendingTask("peer-a").value().Id, "peer-a");
  EXPECT_EQ(GetAgentToAgentPendingTaskList().value().size(), 2u);
  ASSERT_TRUE(RemoveAgentToAgentPendingTask("peer-a").has_value());
  EXPECT_FALSE(GetAgentToAgentPendingTask("peer-a").has_value());
}

}  // namespace
}  // namespace zerla::cfg
