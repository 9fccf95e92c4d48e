/*
 * Round-trip tests for the encoders of route, address and rule requests. Each request is built,
 * split back into a message by Parsed and handed to the matching decoder, whose fields are then
 * compared with the input. No socket is opened, so the kernel takes no part. The raw header check
 * in the route test and the hand-built message in the last rule test pin the wire form apart from
 * that pairing.
 */
#include "base/netlink/rtnetlink_write.h"

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

#include <gtest/gtest.h>

#include "base/netlink/rule.h"
#include "base/netlink/testing/samples.h"

namespace zerla::netlink {
namespace {

// EXPECT rather than ASSERT, because ASSERT returns void and cannot be used in a function with a
// result. On a failed or empty parse the default Message keeps front() from being called on an
// empty list.
Message Parsed(const base::Bytes& wire) {
  auto messages = ParseMessages(wire);
  EXPECT_TRUE(messages.has_value() && messages->size() == 1);
  return messages && !messages->empty() ? messages->front() : Message{};
}

// What a route listed from the main table must keep when it is written into another table.
TEST(RtnetlinkWriteTest, RouteRequestCarriesEveryAttributeAndALargeTable) {
  Route moved;
  moved.family = AF_INET;
  moved.table = 10000;
  moved.dst_len = 24;
  // One flag that must be dropped and one that must survive, so a mask that clears or keeps both
  // fails below.
  moved.flags = RTNH_F_LINKDOWN | RTNH_F_ONLINK;
  moved.dst = base::Bytes{10, 99, 0, 0};
  moved.gateway = base::Bytes{10, 99, 0, 254};
  moved.oif = 4;
  moved.priority = 7;
  moved.scope = RT_SCOPE_LINK;
  moved.protocol = RTPROT_KERNEL;
  moved.prefsrc = base::Bytes{10, 99, 0, 1};
  Message message = Parsed(RouteMessage(RTM_NEWROUTE, NLM_F_CREATE, moved));
  EXPECT_EQ(message.type, RTM_NEWROUTE);
  // Exact equality: RouteMessage adds neither NLM_F_REQUEST nor NLM_F_ACK. Socket::Request puts
  // those on when it sends.
  EXPECT_EQ(message.flags, NLM_F_CREATE);
  rtmsg header{};
  ASSERT_GE(message.payload.size(), sizeof header);
  std::memcpy(&header, message.payload.data(), sizeof header);
  // The field is eight bits wide: 10000 cut to a byte would read 16 (10000 - 39 * 256), which
  // names a different table.
  EXPECT_EQ(header.rtm_table, RT_TABLE_UNSPEC);  // 10000 only fits the attribute

  auto route = ParseRoute(message);
  ASSERT_TRUE(route.has_value()) << route.error().Message();
  EXPECT_EQ(route->table, 10000u);
  EXPECT_EQ(route->dst, moved.dst);
  EXPECT_EQ(route->dst_len, 24);
  EXPECT_EQ(route->gateway, moved.gateway);
  EXPECT_EQ(route->prefsrc, moved.prefsrc);
  EXPECT_EQ(route->oif, 4);
  EXPECT_EQ(route->priority, 7u);
  EXPECT_EQ(route->type, RTN_UNICAST);
  EXPECT_EQ(route->scope, RT_SCOPE_LINK);
  EXPECT_EQ(route->protocol, RTPROT_KERNEL);
  // The kernel refuses a new route that claims to be down; only on-link is asked for.
  EXPECT_EQ(route->flags, static_cast<uint32_t>(RTNH_F_ONLINK));

  // A blackhole route has no link, gateway, source or metric, and none is sent.
  const Route blackhole = testing::BlackholeRoute();
  // ParseRoute is given a delete request here, so the decoder must not insist on RTM_NEWROUTE.
  auto parsed = ParseRoute(Parsed(RouteMessage(RTM_DELROUTE, 0, blackhole)));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_EQ(parsed->type, RTN_BLACKHOLE);
  EXPECT_EQ(parsed->table, static_cast<uint32_t>(RT_TABLE_MAIN));
  EXPECT_FALSE(parsed->oif.has_value());
  EXPECT_FALSE(parsed->gateway.has_value());
  EXPECT_FALSE(parsed->prefsrc.has_value());
  // Unlike the fields above, priority is a plain number, so a missing metric reads as 0.
  EXPECT_EQ(parsed->priority, 0u);
}

TEST(RtnetlinkWriteTest, AddressRequestNamesTheLocalAddress) {
  Address address;
  address.index = 9;
  address.family = AF_INET;
  address.prefix_len = 24;
  address.address = base::Bytes{10, 99, 0, 2};
  auto parsed = ParseAddress(Parsed(AddressMessage(RTM_NEWADDR, NLM_F_CREATE, address)));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_EQ(parsed->index, 9);
  EXPECT_EQ(parsed->family, AF_INET);
  EXPECT_EQ(parsed->prefix_len, 24);
  EXPECT_EQ(parsed->address, address.address);
}

TEST(RuleTest, RequestAndDecoderAgreeOnEverySelector) {
  Rule ranged;
  ranged.family = AF_INET6;
  ranged.table = 200;
  ranged.fwmark = 0x10;
  // The mark lies inside the mask: a packet marked 0x1f matches, since 0x1f & 0xf0 is 0x10, and
  // one marked 0x2f does not.
  ranged.fwmask = 0xf0;
  ranged.sport_range = std::pair<uint16_t, uint16_t>{1000, 2000};
  struct Case {
    const char* name;
    Rule rule;
  };
  // The samples also cover absent against zero: the first has a mark but no mask, which must come
  // back absent, and the second has a suppress_prefixlen of 0, which must come back as a present
  // 0.
  const Case cases[] = {
      {"inverted mark, table above 255", testing::UnmarkedToTableRule()},
      {"suppressed default routes of main", testing::SuppressDefaultRule()},
      {"mark with mask and a source-port range", ranged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseRule(Parsed(RuleMessage(RTM_NEWRULE, 0, c.rule)));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_EQ(parsed->family, c.rule.family);
    EXPECT_EQ(parsed->action, FR_ACT_TO_TBL);
    EXPECT_EQ(parsed->flags, c.rule.flags);
    EXPECT_EQ(parsed->table, c.rule.table);
    EXPECT_EQ(parsed->priority, c.rule.priority);
    EXPECT_EQ(parsed->fwmark, c.rule.fwmark);
    EXPECT_EQ(parsed->fwmask, c.rule.fwmask);
    EXPECT_EQ(parsed->suppress_prefixlen, c.rule.suppress_prefixlen);
    EXPECT_EQ(parsed->sport_range, c.rule.sport_range);
  }
}

TEST(RuleTest, KernelFormsOfUnsetFieldsAndShortMessages) {
  // The kernel writes an unset suppress_prefixlength as all bits on, and small tables in the
  // header only.
  fib_rule_hdr header{};
  header.family = AF_INET;
  header.table = RT_TABLE_MAIN;
  header.action = FR_ACT_TO_TBL;
  MessageBuilder message(RTM_NEWRULE, 0);
  message.FixedHeader(header).PutU32(FRA_SUPPRESS_PREFIXLEN, 0xffffffff);
  auto rule = ParseRule(Parsed(std::move(message).Finish()));
  ASSERT_TRUE(rule.has_value()) << rule.error().Message();
  EXPECT_FALSE(rule->suppress_prefixlen.has_value());
  EXPECT_FALSE(rule->priority.has_value());
  // No FRA_TABLE was put in the message, so the value can only come from the header.
  EXPECT_EQ(rule->table, static_cast<uint32_t>(RT_TABLE_MAIN));

  // Two payload bytes against the 12 of fib_rule_hdr: the decoder must report the shortage instead
  // of reading past the end.
  Message cut{.type = RTM_NEWRULE, .flags = 0, .seq = 0, .pid = 0, .payload = {1, 2}};
  auto short_rule = ParseRule(cut);
  ASSERT_FALSE(short_rule.has_value());
  EXPECT_EQ(short_rule.error().Message(), "rule message: need 12 bytes, have 2");
}

}  // namespace
}  // namespace zerla::netlink
