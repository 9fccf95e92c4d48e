/*
 * Exercises the prefix type and then the limiter built on it, checking both the answers of addConn
 * and the counts left behind. Each limiter test starts from a fresh connLimiter with the default
 * limits, fills it up to a boundary and tries one connection more. subnetCount shows whether a
 * refusal, a prefix match or a removal left the subnet maps as expected.
 */
#include "p2p-stack/p2p/host/resource-manager/conn_limiter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "p2p-stack/log/testing/log_capture.h"

namespace p2p::resource_manager {
namespace {

IPAddr IP(const char* text) { return *IPAddr::Parse(text); }

TEST(IPPrefixTest, TextCutAndContainment) {
  // The 56 bits end in the middle of the fourth group: of 01ff the upper byte 01 stays and the
  // lower becomes 00.
  EXPECT_EQ(IPPrefix::Make(IP("2001:db8:0:1ff::7"), 56)->String(), "2001:db8:0:100::/56");
  EXPECT_EQ(IPPrefix::Make(IP("192.0.2.7"), 32)->String(), "192.0.2.7/32");
  EXPECT_EQ(IPPrefix::Make(IP("192.0.2.7"), 33), std::nullopt);
  // A mapped address begins with 80 zero bits, so all of them fall into the same /56.
  EXPECT_EQ(IPPrefix::Make(IP("::ffff:192.0.2.7"), 56)->String(), "::/56");
  EXPECT_TRUE(IP("::ffff:192.0.2.7").Is6());
  EXPECT_EQ(IP("::ffff:192.0.2.7").Unmap(), IP("192.0.2.7"));

  base::Result<IPPrefix> net = IPPrefix::ParseCIDR("10.1.2.3/8");
  ASSERT_TRUE(net.has_value());
  EXPECT_EQ(net->String(), "10.0.0.0/8");
  EXPECT_TRUE(net->Contains(IP("10.200.0.1")));
  EXPECT_FALSE(net->Contains(IP("::ffff:10.200.0.1"))) << "families stay apart";
  // The mapped form puts 96 bits before the IPv4 address, so /104 unmaps to 104 - 96 = /8.
  EXPECT_TRUE(IPPrefix::ParseCIDR("::ffff:10.0.0.0/104")->Unmap().Contains(IP("10.200.0.1")));
  for (const char* bad :
       {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "nope/8", "::/129", "1.2.3.4/x"}) {
    SCOPED_TRACE(bad);
    base::Result<IPPrefix> r = IPPrefix::ParseCIDR(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), fmt::format("invalid CIDR address: {}", bad));
  }
}

TEST(ConnLimiterTest, EightPerIPv4Address) {
  connLimiter l;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(l.addConn(IP("192.0.2.7"))) << i;
  EXPECT_FALSE(l.addConn(IP("192.0.2.7")));
  EXPECT_EQ(l.subnetCount(false, 0, "192.0.2.7/32"), 8) << "a refusal counts nothing";
  EXPECT_TRUE(l.addConn(IP("192.0.2.8"))) << "the next address has its own allowance";
  l.rmConn(IP("192.0.2.7"));
  // One removal frees exactly one place: this call takes it, and the next is refused again.
  EXPECT_TRUE(l.addConn(IP("192.0.2.7")));
  EXPECT_FALSE(l.addConn(IP("192.0.2.7")));
}

TEST(ConnLimiterTest, LoopbackIsFreeAndLeavesNoSubnetEntry) {
  connLimiter l;
  for (const char* ip : {"127.0.0.1", "::1", "127.9.9.9"}) {
    SCOPED_TRACE(ip);
    // 100 is far above the subnet allowance of 8, so success shows that the loopback prefix
    // decides instead.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(l.addConn(IP(ip)));
  }
  EXPECT_EQ(l.subnetCount(false, 0, "127.0.0.1/32"), std::nullopt);
  EXPECT_EQ(l.subnetCount(true, 0, "::/56"), std::nullopt);
}

TEST(ConnLimiterTest, IPv6SubnetsOf56And48) {
  {
    connLimiter l;
    for (int i = 1; i <= 8; ++i) {
      // The fourth group runs from 101 to 108, different /64 networks that all lie in
      // 2001:db8:0:100::/56. The address ending in 1ff::9 is the ninth there.
      ASSERT_TRUE(l.addConn(IP(fmt::format("2001:db8:0:1{:02x}::{}", i, i).c_str()))) << i;
    }
    EXPECT_FALSE(l.addConn(IP("2001:db8:0:1ff::9")));
  }
  // 64 over eight /56 of one /48: the 65th fails whichever /56 it comes from.
  for (const char* extra : {"2001:db8:0:300::1", "2001:db8:0:ff00::1"}) {
    SCOPED_TRACE(extra);
    connLimiter l;
    for (int net = 0; net < 8; ++net) {
      for (int host = 1; host <= 8; ++host) {
        // The fourth group takes the values 0, 100, up to 700, which gives eight separate /56
        // networks with 8 connections each.
        ASSERT_TRUE(l.addConn(IP(fmt::format("2001:db8:0:{:x}00::{}", net, host).c_str())));
      }
    }
    EXPECT_FALSE(l.addConn(IP(extra)));
    const std::string subnet = IPPrefix::Make(IP(extra), 56)->String();
    // A refused new /56 leaves no entry behind.
    const bool is_new = std::string_view(extra) == "2001:db8:0:ff00::1";
    // The /56 of 300 was already full at 8. The one of ff00 was unused, so only the /48 count of
    // 64 refuses it.
    EXPECT_EQ(l.subnetCount(true, 0, subnet), is_new ? std::nullopt : std::optional(8));
    EXPECT_EQ(l.subnetCount(true, 1, "2001:db8::/48"), 64);
  }
}

TEST(ConnLimiterTest, MappedIPv4CountsAsIPv6) {
  connLimiter l;
  ASSERT_TRUE(l.addConn(IP("::ffff:192.0.2.7")));
  EXPECT_EQ(l.subnetCount(true, 0, "::/56"), 1);
  EXPECT_EQ(l.subnetCount(true, 1, "::/48"), 1);
  EXPECT_EQ(l.subnetCount(false, 0, "192.0.2.7/32"), std::nullopt);
}

TEST(ConnLimiterTest, RemovingUnknownAddressLogsAndChangesNothing) {
  connLimiter l;
  ASSERT_TRUE(l.addConn(IP("192.0.2.1")));
  log::testing::LogCapture logs;
  // The two removals take different paths: this address matches no prefix and fails in the subnet
  // map, while the loopback address finds its prefix with a count of 0.
  l.rmConn(IP("198.51.100.1"));
  l.rmConn(IP("127.0.0.1"));
  EXPECT_TRUE(logs.Contains("unexpected conn count for 198.51.100.1/32 ok=false count=0"));
  EXPECT_TRUE(logs.Contains("unexpected conn count for ip 127.0.0.1. Was this not added"));
  EXPECT_EQ(l.subnetCount(false, 0, "192.0.2.1/32"), 1);
  l.rmConn(IP("192.0.2.1"));
  EXPECT_EQ(l.subnetCount(false, 0, "192.0.2.1/32"), std::nullopt) << "an entry at 0 goes";
}

TEST(ConnLimiterTest, PrefixAddedAfterCountingKeepsCountsWithTheirPrefixes) {
  connLimiter l;
  ASSERT_TRUE(l.addConn(IP("127.0.0.1")));
  // Longer prefixes sort first; every existing count must stay with its own prefix.
  l.addNetworkPrefixLimit(false, {*IPPrefix::ParseCIDR("198.51.100.0/24"), 2});
  l.addNetworkPrefixLimit(false, {*IPPrefix::ParseCIDR("127.0.0.0/16"), 1});
  EXPECT_TRUE(l.hasNetworkPrefixLimit(*IPPrefix::ParseCIDR("198.51.100.0/24")));
  EXPECT_TRUE(l.addConn(IP("198.51.100.1")));
  EXPECT_TRUE(l.addConn(IP("198.51.100.2")));
  EXPECT_FALSE(l.addConn(IP("198.51.100.3")));
  EXPECT_TRUE(l.addConn(IP("127.0.0.2"))) << "the new /16 has counted nothing yet";
  EXPECT_FALSE(l.addConn(IP("127.0.0.3")));
  EXPECT_TRUE(l.addConn(IP("127.1.0.1"))) << "the /8 still holds its one connection";
  // Connections matched by a prefix limit leave no trace in the subnet maps.
  EXPECT_EQ(l.subnetCount(false, 0, "198.51.100.1/32"), std::nullopt);
}

TEST(ConnLimiterTest, StableLongestFirstSort) {
  // ConnCount serves as a tag here: the /16 must move to the front, and the two /8 entries must
  // keep their order, 1 before 3.
  std::vector<NetworkPrefixLimit> l = {{*IPPrefix::ParseCIDR("10.0.0.0/8"), 1},
                                       {*IPPrefix::ParseCIDR("10.1.0.0/16"), 2},
                                       {*IPPrefix::ParseCIDR("11.0.0.0/8"), 3}};
  sortNetworkPrefixes(l);
  EXPECT_EQ(l[0].ConnCount, 2);
  EXPECT_EQ(l[1].ConnCount, 1);
  EXPECT_EQ(l[2].ConnCount, 3);
}

}  // namespace
}  // namespace p2p::resource_manager
