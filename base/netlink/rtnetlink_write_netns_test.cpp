/*
 * Runs the link, address, route and rule changes against a real kernel, each test in a fresh
 * network namespace. Results are checked in two ways: by reading them back through the library's
 * own queries and by comparing the output of the ip command, so an error shared by writer and
 * reader would still show. The steps within a test build on each other, and later ones rely on
 * what earlier ones added or removed.
 */
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/netlink/rtnetlink.h"
#include "base/netlink/rtnetlink_write.h"
#include "base/netlink/rule.h"
#include "base/netlink/testing/ip_command.h"
#include "base/netlink/testing/netns_thread.h"
#include "base/netlink/testing/samples.h"
#include "base/testing/assert_ok.h"

namespace zerla::netlink {
namespace {

using ::testing::HasSubstr;
using testing::Ip;
using ::testing::Not;

// A link "d0" in the namespace of the calling thread: one end of a veth pair whose other end,
// "d1", is up, so that d0 has a carrier once it is up itself.
Link MakeLink() {
  Ip({"link", "add", "d0", "type", "veth", "peer", "name", "d1"});
  Ip({"link", "set", "d1", "up"});
  auto link = LinkByName("d0");
  EXPECT_TRUE(link.has_value()) << link.error().Message();
  // If the lookup failed, the failure is already recorded and the caller gets a default Link with
  // index 0.
  return link.value_or(Link{});
}

// The body must do its netlink calls on the thread it is run on, since sockets open in that
// thread's namespace. An ASSERT inside the body leaves only the body, and the one here leaves only
// this helper.
void InNetns(const std::function<void()>& body) {
  auto ran = testing::RunInFreshNetns(body);
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
}

TEST(RtnetlinkWriteNetnsTest, LinkUpDownMtuAndDelete) {
  InNetns([] {
    Link d0 = MakeLink();
    ASSERT_OK(SetLinkMTU(d0.index, 1280));
    ASSERT_OK(SetLinkUp(d0.index));
    // Read after the link came up, so this also shows that changing the up flag left the MTU
    // alone.
    EXPECT_THAT(Ip({"link", "show", "d0"}), HasSubstr("mtu 1280"));
    auto up = LinkByName("d0");
    ASSERT_TRUE(up.has_value()) << up.error().Message();
    EXPECT_TRUE(up->flags & IFF_UP);

    ASSERT_OK(SetLinkDown(d0.index));
    auto down = LinkByName("d0");
    ASSERT_TRUE(down.has_value()) << down.error().Message();
    EXPECT_FALSE(down->flags & IFF_UP);

    ASSERT_OK(DeleteLink(d0.index));
    auto gone = LinkByName("d0");
    ASSERT_FALSE(gone.has_value());
    // GetLink wraps the kernel's error with the link's name, so this also checks that the errno
    // survives the wrapping.
    EXPECT_TRUE(base::IsErrno(gone.error(), ENODEV)) << gone.error().Message();
    auto again = DeleteLink(d0.index);
    ASSERT_FALSE(again.has_value());
    EXPECT_THAT(again.error().Message(), HasSubstr("delete link"));
  });
}

// The kernel's own prefix route moved into a table above 255 keeps what made it: link scope,
// protocol kernel and the preferred source.
TEST(RtnetlinkWriteNetnsTest, AddressesAndRoutesMoveBetweenTables) {
  InNetns([] {
    Link d0 = MakeLink();
    ASSERT_OK(SetLinkUp(d0.index));
    Address address;
    address.index = d0.index;
    address.family = AF_INET;
    address.prefix_len = 24;
    address.address = base::Bytes{10, 5, 0, 1};
    ASSERT_OK(AddAddress(address));
    // The same address again must be refused, not silently replaced, which is the effect of
    // NLM_F_EXCL.
    auto twice = AddAddress(address);
    ASSERT_FALSE(twice.has_value());
    EXPECT_TRUE(base::IsErrno(twice.error(), EEXIST)) << twice.error().Message();

    auto main_routes = ListRoutes(AF_INET, RT_TABLE_MAIN);
    ASSERT_TRUE(main_routes.has_value()) << main_routes.error().Message();
    ASSERT_EQ(main_routes->size(), 1u);
    Route route = main_routes->front();
    EXPECT_EQ(route.scope, RT_SCOPE_LINK);
    EXPECT_EQ(route.protocol, RTPROT_KERNEL);
    EXPECT_EQ(route.prefsrc, address.address);

    // The delete has to come before the table is changed, because route.table selects the table to
    // delete from.
    ASSERT_OK(DeleteRoute(route));
    route.table = 10000;
    ASSERT_OK(AddRoute(route));
    EXPECT_EQ(Ip({"route", "show", "table", "main"}), "");
    EXPECT_EQ(Ip({"route", "show", "table", "10000"}),
              "10.5.0.0/24 dev d0 proto kernel scope link src 10.5.0.1 \n");
    auto duplicate = AddRoute(route);
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_TRUE(base::IsErrno(duplicate.error(), EEXIST)) << duplicate.error().Message();

    ASSERT_OK(DeleteRoute(route));
    // The route went in the step above, so the kernel finds no match and answers ESRCH.
    auto missing = DeleteRoute(route);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(base::IsErrno(missing.error(), ESRCH)) << missing.error().Message();

    ASSERT_OK(DeleteAddress(address));
    auto left = ListAddresses(d0.index);
    ASSERT_TRUE(left.has_value()) << left.error().Message();
    // The list may still hold an IPv6 link-local address, as d0 is up, so only IPv4 is required to
    // be gone.
    for (const Address& a : *left) EXPECT_NE(a.family, AF_INET);

    // A blackhole needs no link at all.
    const Route blackhole = testing::BlackholeRoute();
    ASSERT_OK(AddRoute(blackhole));
    EXPECT_THAT(Ip({"-6", "route", "show", "table", "main"}), HasSubstr("blackhole ::/1"));
    auto listed = ListRoutes(AF_INET6, RT_TABLE_MAIN);
    ASSERT_TRUE(listed.has_value()) << listed.error().Message();
    bool found = false;
    // The IPv6 main table can hold other routes, so the blackhole is picked out by its type and
    // its /1 prefix length.
    for (const Route& r : *listed) found |= r.type == RTN_BLACKHOLE && r.dst_len == 1;
    EXPECT_TRUE(found);
    ASSERT_OK(DeleteRoute(blackhole));
    EXPECT_THAT(Ip({"-6", "route", "show", "table", "main"}), Not(HasSubstr("blackhole")));
  });
}

TEST(RtnetlinkWriteNetnsTest, RulesAddListAndDelete) {
  InNetns([] {
    const Rule suppress = testing::SuppressDefaultRule();
    const Rule marked = testing::UnmarkedToTableRule();
    ASSERT_OK(AddRule(suppress));
    ASSERT_OK(AddRule(marked));
    const std::string shown = Ip({"rule", "show"});
    EXPECT_THAT(shown, HasSubstr("30:\tfrom all lookup main suppress_prefixlength 0\n"));
    // The mark is shown in hex: 0x2710 is 10000, the same number as the table.
    EXPECT_THAT(shown, HasSubstr("31:\tnot from all fwmark 0x2710 lookup 10000\n"));
    auto twice = AddRule(marked);
    ASSERT_FALSE(twice.has_value());
    EXPECT_TRUE(base::IsErrno(twice.error(), EEXIST)) << twice.error().Message();

    auto rules = ListRules(AF_INET);
    ASSERT_TRUE(rules.has_value()) << rules.error().Message();
    std::vector<Rule> ours;
    for (const Rule& r : *rules) {
      // A new namespace already has the kernel's default rules, so the two added here are picked
      // by priority. The checks below rely on 30 being listed before 31.
      if (r.priority == 30u || r.priority == 31u) ours.push_back(r);
    }
    ASSERT_EQ(ours.size(), 2u);
    EXPECT_EQ(ours[0].table, static_cast<uint32_t>(RT_TABLE_MAIN));
    // A suppressed prefix length of 0 is a real setting that ignores default routes, so it must
    // read back as 0 and not as absent. The other rule sets none and must give no value.
    EXPECT_EQ(ours[0].suppress_prefixlen, 0u);
    EXPECT_EQ(ours[0].fwmark, 0u);
    EXPECT_EQ(ours[1].table, 10000u);
    EXPECT_EQ(ours[1].fwmark, 10000u);
    // The "not" in the ip output corresponds to this flag, which inverts the match: the rule
    // applies to packets without the mark.
    EXPECT_TRUE(ours[1].flags & FIB_RULE_INVERT);
    EXPECT_FALSE(ours[1].suppress_prefixlen.has_value());
    EXPECT_FALSE(ours[1].sport_range.has_value());

    ASSERT_OK(DeleteRule(suppress));
    ASSERT_OK(DeleteRule(marked));
    // Each rule is looked for by a text that only it produced in the listing, so both deletes are
    // checked.
    EXPECT_THAT(Ip({"rule", "show"}), Not(HasSubstr("lookup 10000")));
    EXPECT_THAT(Ip({"rule", "show"}), Not(HasSubstr("suppress_prefixlength")));
  });
}

}  // namespace
}  // namespace zerla::netlink
