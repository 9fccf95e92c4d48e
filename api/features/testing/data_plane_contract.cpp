/*
 * Drives a DataPlaneOperations through checks that build on each other: fresh answers, a refused
 * mode and an exit-node read come first, then enabling and disabling, then a node change. Moving a
 * row can break the ones after it; the exit-node read, for instance, must precede the first
 * enable, because the fake still counts as having a node after a disable.
 */
#include "api/features/testing/data_plane_contract.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testing/assert_ok.h"

namespace zerla::features::testing {

namespace {

struct ContractRow {
  std::string name;
  std::function<void(DataPlaneOperations& ops)> check;
};

// Gives a node with an address and name, the same on each call, so a differing result can come
// only from the state of the plane.
dataPlane::SetNodeInput Addressed() {
  return {.node = {.IpAddr = "10.77.0.1/24", .DeviceName = "contract"},
          .secure_option = {.DisableDHT = true},
          .env_rules = {}};
}

std::vector<ContractRow> DataPlaneContract() {
  return {
      {"a fresh store's answers",
       [](DataPlaneOperations& ops) {
         EXPECT_EQ(ops.GetMTU(), 1280);
         EXPECT_EQ(ops.GetTunnelMode(), "high_throughput");
         EXPECT_FALSE(ops.GetSNAT());
         auto node = ops.GetNode();
         ASSERT_TRUE(node.has_value()) << node.error().Message();
         EXPECT_EQ(node->secure_option, cfg::SecureOption{.DisableDHT = true});
         EXPECT_EQ(ops.GetSelfOwnRelayAddrs(),
                   (cfg::RelayAddrs{.multi_addrs = {}, .rate_limit_mbps = 1024}));
         EXPECT_EQ(ops.GetACLMode(), "black_list");
       }},
      {"an access-list mode of neither list",
       [](DataPlaneOperations& ops) {
         auto set = ops.SetACLMode("grey");
         ASSERT_FALSE(set.has_value());
         EXPECT_EQ(set.error().Message(), "input error");
         // Reading the mode again shows that the refused call left the setting alone.
         EXPECT_EQ(ops.GetACLMode(), "black_list");
       }},
      {"an exit-node read before any plane",
       [](DataPlaneOperations& ops) {
         auto read = ops.GetExitNodeConfig(std::string(kContractPeer));
         ASSERT_TRUE(read.error.has_value());
         EXPECT_EQ(
             read.error->Message(),
             fmt::format("node is nil, cannot get exit node config from peer {}", kContractPeer));
       }},
      {"enable twice, then disable once",
       [](DataPlaneOperations& ops) {
         ASSERT_OK(ops.SetStatus("enable", false));
         ASSERT_OK(ops.SetStatus("enable", false));
         EXPECT_TRUE(ops.GetStatus().NodeStatus.Status);
         ASSERT_OK(ops.SetStatus("disable", false));
         // One disable stops it: a second plane left running by the second enable would not be.
         EXPECT_FALSE(ops.GetStatus().NodeStatus.Status);
       }},
      {"a node change while the plane is off",
       [](DataPlaneOperations& ops) {
         ASSERT_OK(ops.SetStatus("enable", false));
         ASSERT_OK(ops.SetNode(Addressed()));
         ASSERT_OK(ops.SetStatus("disable", false));
         // Equal input was accepted two steps earlier while the plane was on, so the refusal can
         // be due only to the disable in between.
         auto set = ops.SetNode(Addressed());
         ASSERT_FALSE(set.has_value());
         EXPECT_EQ(set.error().Message(),
                   "the dataplane is disabled, please enable it before proceeding with the "
                   "configuration");
       }},
  };
}

}  // namespace

void RunDataPlaneContract(DataPlaneOperations& ops) {
  for (const ContractRow& row : DataPlaneContract()) {
    SCOPED_TRACE(row.name);
    row.check(ops);
    // An ASSERT inside a row returns only from that row's lambda, so the loop has to stop itself.
    // Failed EXPECTs do not end the run.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace zerla::features::testing
