/*
 * Checks the decoders of link, route and address messages without asking the kernel. Most inputs
 * are built with MessageBuilder, turned into wire bytes and parsed back into a Message before they
 * reach a decoder; others are recorded messages in hex or Message values filled in by hand. The
 * cases cover which attribute wins when two could supply a field, what an absent attribute leaves
 * behind, and the error texts for short or malformed input.
 */
#include "base/netlink/rtnetlink.h"

#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/hex.h"

namespace zerla::netlink {
namespace {

#include "base/netlink/testdata/recorded_links.inc"

// Expects exactly one message. Otherwise the failure is recorded and the first message, or an
// empty one if there is none, is returned, so the calling test carries on.
Message Parsed(base::Bytes wire) {
  auto messages = ParseMessages(wire);
  EXPECT_TRUE(messages.has_value() && messages->size() == 1);
  return messages && !messages->empty() ? messages->front() : Message{};
}

// The span points at the bytes of `value` itself, so `value` must outlive its use. T should be a
// plain struct, as the kernel's statistics structs are.
template <typename T>
base::ByteSpan Raw(const T& value) {
  return base::ByteSpan(reinterpret_cast<const uint8_t*>(&value), sizeof value);
}

TEST(RtnetlinkTest, LinkPrefersTheWideCountersAndKnowsWhenThereAreNone) {
  ifinfomsg header{};
  header.ifi_index = 7;
  header.ifi_flags = IFF_UP | IFF_POINTOPOINT;
  rtnl_link_stats narrow{};
  // The two tx counters differ, 1 against 2^40, so the result shows which attribute was read.
  narrow.tx_bytes = 1;
  rtnl_link_stats64 wide{};
  wide.tx_bytes = uint64_t{1} << 40;  // past what the 32-bit counters can hold
  wide.rx_bytes = 5;
  MessageBuilder with_stats(RTM_NEWLINK, 0);
  with_stats.FixedHeader(header).PutString(IFLA_IFNAME, "tun0");
  // The narrow counters come first in the message, so a decoder that took the first statistics it
  // met would fail.
  with_stats.PutBytes(IFLA_STATS, Raw(narrow)).PutBytes(IFLA_STATS64, Raw(wide));
  auto link = ParseLink(Parsed(std::move(with_stats).Finish()));
  ASSERT_TRUE(link.has_value()) << link.error().Message();
  EXPECT_EQ(link->index, 7);
  EXPECT_EQ(link->name, "tun0");
  EXPECT_TRUE(link->IsPointToPoint());
  ASSERT_TRUE(link->stats.has_value());
  EXPECT_EQ(link->stats->tx_bytes, uint64_t{1} << 40);
  EXPECT_EQ(link->stats->rx_bytes, 5u);

  // With neither statistics attribute, stats must be absent rather than zero, and zeroed flags
  // must not read as point-to-point.
  MessageBuilder bare(RTM_NEWLINK, 0);
  bare.FixedHeader(ifinfomsg{}).PutString(IFLA_IFNAME, "eth0");
  auto no_stats = ParseLink(Parsed(std::move(bare).Finish()));
  ASSERT_TRUE(no_stats.has_value()) << no_stats.error().Message();
  EXPECT_FALSE(no_stats->stats.has_value());
  EXPECT_FALSE(no_stats->IsPointToPoint());
}

TEST(RtnetlinkTest, RecordedLinksGiveTheirKind) {
  struct Case {
    const char* hex;
    int index;
    const char* name;
    const char* kind;
  };
  // The loopback is expected to have an empty kind, while the veth end names its driver.
  const Case cases[] = {{kRecordedLoopback, 1, "lo", ""}, {kRecordedVeth, 2, "vb", "veth"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = ParseLink(Parsed(base::testing::FromHex(c.hex)));
    ASSERT_TRUE(link.has_value()) << link.error().Message();
    EXPECT_EQ(link->index, c.index);
    EXPECT_EQ(link->name, c.name);
    EXPECT_EQ(link->kind, c.kind);
    EXPECT_TRUE(link->stats.has_value());
  }
}

TEST(RtnetlinkTest, LinkKindOfABuiltMessageAndABrokenLinkInfo) {
  MessageBuilder bridge(RTM_NEWLINK, 0);
  bridge.FixedHeader(ifinfomsg{}).PutString(IFLA_IFNAME, "br0");
  // The kind is nested: IFLA_INFO_KIND sits inside IFLA_LINKINFO, and EndNested must run before
  // the message is finished.
  size_t info = bridge.BeginNested(IFLA_LINKINFO);
  bridge.PutString(IFLA_INFO_KIND, "bridge");
  bridge.EndNested(info);
  auto link = ParseLink(Parsed(std::move(bridge).Finish()));
  ASSERT_TRUE(link.has_value()) << link.error().Message();
  EXPECT_EQ(link->kind, "bridge");

  // Link info whose inner attribute claims more bytes than the link info holds.
  MessageBuilder broken(RTM_NEWLINK, 0);
  // The inner attribute claims 0x40, or 64, bytes where the link info holds 4. The outer attribute
  // is well formed, so the error has to come from parsing the nested level, as its prefix shows.
  broken.FixedHeader(ifinfomsg{}).PutBytes(IFLA_LINKINFO, base::Bytes{0x40, 0x00, 0x01, 0x00});
  auto refused = ParseLink(Parsed(std::move(broken).Finish()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), ::testing::StartsWith("link info: "));
}

TEST(RtnetlinkTest, RouteAndAddressFields) {
  rtmsg header{};
  header.rtm_family = AF_INET;
  // The header and the attribute name different tables, so reading 10000 back proves that
  // RTA_TABLE takes precedence.
  header.rtm_table = RT_TABLE_COMPAT;  // tables above 255 only fit the attribute
  MessageBuilder route_message(RTM_NEWROUTE, 0);
  route_message.FixedHeader(header)
      .PutU32(RTA_TABLE, 10000)
      .PutBytes(RTA_GATEWAY, base::Bytes{192, 0, 2, 254})
      .PutU32(RTA_OIF, 3)
      .PutBytes(RTA_PREFSRC, base::Bytes{192, 0, 2, 7})
      .PutU32(RTA_PRIORITY, 20);
  auto route = ParseRoute(Parsed(std::move(route_message).Finish()));
  ASSERT_TRUE(route.has_value()) << route.error().Message();
  EXPECT_EQ(route->table, 10000u);
  // The message has no RTA_DST, and that must stay distinct from a destination of zero bytes.
  EXPECT_FALSE(route->dst.has_value());
  EXPECT_EQ(route->gateway, (base::Bytes{192, 0, 2, 254}));
  EXPECT_EQ(route->oif, 3);
  EXPECT_EQ(route->prefsrc, (base::Bytes{192, 0, 2, 7}));
  EXPECT_EQ(route->priority, 20u);

  ifaddrmsg addr_header{};
  addr_header.ifa_family = AF_INET;
  addr_header.ifa_index = 3;
  MessageBuilder address_message(RTM_NEWADDR, 0);
  address_message.FixedHeader(addr_header)
      .PutBytes(IFA_ADDRESS, base::Bytes{10, 0, 0, 2})  // the peer of a point-to-point link
      .PutBytes(IFA_LOCAL, base::Bytes{10, 0, 0, 1});
  auto address = ParseAddress(Parsed(std::move(address_message).Finish()));
  ASSERT_TRUE(address.has_value()) << address.error().Message();
  EXPECT_EQ(address->address, (base::Bytes{10, 0, 0, 1}));
}

TEST(RtnetlinkTest, ShortMessagesAreErrors) {
  // The payload ends inside the 16-byte ifinfomsg, so decoding stops before any attribute is
  // looked at.
  Message short_link{.type = RTM_NEWLINK, .flags = 0, .seq = 0, .pid = 0, .payload = {1, 2, 3}};
  auto link = ParseLink(short_link);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().Message(), "link message: need 16 bytes, have 3");

  // An attribute that claims more bytes than the message holds.
  base::Bytes payload(sizeof(rtmsg), 0);
  // A complete, zeroed header comes first, so the header check passes. The attribute then claims
  // 0x20, or 32, bytes while 8 remain, and the error gains the "route message" prefix on its way
  // out.
  base::AppendBytes(payload, base::Bytes{0x20, 0x00, RTA_DST, 0x00, 1, 2, 3, 4});
  Message bad_route{.type = RTM_NEWROUTE, .flags = 0, .seq = 0, .pid = 0, .payload = payload};
  auto route = ParseRoute(bad_route);
  ASSERT_FALSE(route.has_value());
  EXPECT_THAT(route.error().Message(), ::testing::HasSubstr("route message: attribute of 32"));
}

}  // namespace
}  // namespace zerla::netlink
