/*
 * Runs the subnet lookups and the forwarding switch against real kernel links in a network
 * namespace of its own. The fixture first builds the links and addresses, then runs the checks in
 * a callback inside that namespace, so the lookups see these links and not the host's.
 */
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/netns.h"
#include "internal/dataPlane/tool/host_files.h"
#include "internal/dataPlane/tool/subnet.h"

namespace zerla::tool {
namespace {

TEST(ToolNetnsTest, BridgeSubnetsInterfaceSubnetsAndForwarding) {
  base::testing::NetnsFixture net;
  auto ns = net.AddNamespace("tool");
  ASSERT_TRUE(ns.has_value()) << ns.error().Message();
  for (const char* bridge : {"br-a", "br-b"}) {
    ASSERT_TRUE(net.AddBridge(*ns, bridge).has_value());
    ASSERT_TRUE(net.LinkUp(*ns, bridge).has_value());
  }
  ASSERT_TRUE(net.AddAddress(*ns, "br-a", "192.168.77.1/24").has_value());
  ASSERT_TRUE(net.AddAddress(*ns, "br-a", "2001:db8::1/64").has_value());
  ASSERT_TRUE(net.AddAddress(*ns, "br-b", "192.168.77.2/24").has_value());
  ASSERT_TRUE(net.AddAddress(*ns, "br-b", "10.9.8.7/16").has_value());
  // lan0 has a subnet but is no bridge, so only the lookup by name finds it; lan1 gets no address
  // at all.
  ASSERT_TRUE(net.AddVeth(*ns, "lan0", *ns, "lan1").has_value());
  ASSERT_TRUE(net.AddAddress(*ns, "lan0", "192.168.1.1/24").has_value());

  auto ran = net.Run(*ns, [] {
    EXPECT_THAT(GetSubnetList(), ::testing::ElementsAre("192.168.77.0/24", "10.9.0.0/16"));

    auto lan = GetSubnetForInterface("lan0");
    ASSERT_TRUE(lan.has_value()) << lan.error().Message();
    EXPECT_EQ(*lan, "192.168.1.0/24");
    auto bare = GetSubnetForInterface("lan1");
    ASSERT_FALSE(bare.has_value());
    EXPECT_EQ(bare.error().Message(), "no subnet found for interface lan1");
    auto missing = GetSubnetForInterface("nothing0");
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("failed to get link by name: "));

    ASSERT_TRUE(EnableIPForwarding().has_value());
    std::ifstream in("/proc/sys/net/ipv4/ip_forward");
    std::string value;
    in >> value;
    EXPECT_EQ(value, "1");
  });
  // A failed ASSERT in the callback returns from the callback alone, so the run's own result is
  // checked separately.
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
}

}  // namespace
}  // namespace zerla::tool
