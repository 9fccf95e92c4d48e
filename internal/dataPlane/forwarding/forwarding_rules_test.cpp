/*
 * Checks the sort by priority and the match of one TCP packet against single rules, then that
 * table order decides between two rules that both match. The lookups run on unsorted lists, which
 * shows that LookupTable goes by position alone.
 */
#include "internal/dataPlane/forwarding/forwarding_rules.h"

#include <gtest/gtest.h>

#include "internal/dataPlane/forwarding/testing/packets.h"

namespace zerla::forwarding {
namespace {

TEST(ForwardingRulesTest, DescendingPriorityAndATextThatIsNoNumberCountsAsZero) {
  cfg::ForwardingRuleList rules = {
      {.Priority = "abc", .NextHop = "zero"}, {.Priority = "9", .NextHop = "nine"},
      {.Priority = "-1", .NextHop = "minus"}, {.Priority = "10", .NextHop = "ten"},
      {.Priority = "5x", .NextHop = "zero2"},
  };
  SortRulesByPriority(rules);
  ASSERT_EQ(rules.size(), 5u);
  // Ten before nine proves a comparison of numbers, since as text "9" would come above "10".
  // Indexes 2 and 3 are not checked: "abc" and "5x" both count as 0 and may come in either order.
  EXPECT_EQ(rules[0].NextHop, "ten");
  EXPECT_EQ(rules[1].NextHop, "nine");
  EXPECT_EQ(rules[4].NextHop, "minus");
}

TEST(ForwardingRulesTest, EveryNonEmptyFieldMustMatchAndAnEmptyRuleMatchesNothing) {
  base::Bytes tcp = testing::Ipv4Packet({.protocol = testing::kTcp,
                                         .src = "10.99.0.1",
                                         .dst = "10.99.0.3",
                                         .src_port = 40000,
                                         .dst_port = 443});
  struct Case {
    const char* name;
    cfg::ForwardingRule rule;
    bool match;
  };
  // The fourth case matches on the address but not on the port, so it would fail if one equal
  // field were enough.
  const Case cases[] = {
      {"all five fields", {"10.99.0.1", "10.99.0.3", "40000", "443", "TCP", "1", "x"}, true},
      {"protocol in lower case", {.Protocol = "tcp", .NextHop = "x"}, true},
      {"source port alone", {.SrcPort = "40000", .NextHop = "x"}, true},
      {"one field differs", {.DstIpAddr = "10.99.0.3", .DstPort = "80", .NextHop = "x"}, false},
      {"port with a leading zero", {.DstPort = "0443", .NextHop = "x"}, false},
      {"no match field at all", {.Priority = "100", .NextHop = "x"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LookupTable({c.rule}, tcp);
    EXPECT_EQ(got.has_value(), c.match);
  }
  // The first match in table order wins.
  cfg::ForwardingRuleList two = {{.DstPort = "443", .NextHop = "first"},
                                 {.DstPort = "443", .NextHop = "second"}};
  EXPECT_EQ(LookupTable(two, tcp), "first");
}

}  // namespace
}  // namespace zerla::forwarding
