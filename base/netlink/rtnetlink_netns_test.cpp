/*
 * Checks ListLinks against a real kernel, in a network namespace holding two bridges and a veth
 * pair.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/netlink/rtnetlink.h"
#include "base/testing/netns.h"

namespace zerla::netlink {
namespace {

TEST(RtnetlinkNetnsTest, ListLinksGivesEveryLinkWithItsKindInIndexOrder) {
  base::testing::NetnsFixture net;
  auto ns = net.AddNamespace("links");
  ASSERT_TRUE(ns.has_value()) << ns.error().Message();
  ASSERT_TRUE(net.AddBridge(*ns, "br0").has_value());
  ASSERT_TRUE(net.AddVeth(*ns, "va", *ns, "vb").has_value());
  ASSERT_TRUE(net.AddBridge(*ns, "br1").has_value());
  std::vector<std::pair<std::string, std::string>> got;
  std::vector<int> indexes;
  // The query must run inside the namespace, because its socket belongs to the namespace of the
  // calling thread. Results are copied to the outer vectors for checking afterwards.
  auto ran = net.Run(*ns, [&] {
    auto links = ListLinks();
    ASSERT_TRUE(links.has_value()) << links.error().Message();
    for (const Link& link : *links) {
      got.emplace_back(link.name, link.kind);
      indexes.push_back(link.index);
    }
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  using P = std::pair<std::string, std::string>;
  // Names and kinds are compared in any order; the index order is checked separately below, with
  // the loopback expected first.
  EXPECT_THAT(got, ::testing::UnorderedElementsAre(P{"lo", ""}, P{"br0", "bridge"}, P{"va", "veth"},
                                                   P{"vb", "veth"}, P{"br1", "bridge"}));
  EXPECT_TRUE(std::is_sorted(indexes.begin(), indexes.end()));
  EXPECT_EQ(got.front(), (P{"lo", ""}));
}

}  // namespace
}  // namespace zerla::netlink
