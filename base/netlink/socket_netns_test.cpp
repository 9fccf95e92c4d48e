#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/rtnetlink.h>

#include "base/netlink/nfnetlink.h"
#include "base/netlink/socket.h"
#include "base/netlink/testing/netns_thread.h"

namespace zerla::netlink {
namespace {

// The same layer serves routing netlink: a link dump of a fresh namespace holds its loopback.
TEST(NetlinkNetnsTest, DumpsLinksOverRoutingNetlink) {
  auto ran = testing::RunInFreshNetns([] {
    auto sock = Socket::Open(NETLINK_ROUTE);
    ASSERT_TRUE(sock.has_value()) << sock.error().Message();
    MessageBuilder request(RTM_GETLINK, 0);
    request.FixedHeader(ifinfomsg{});
    auto links = sock->Dump(std::move(request).Finish());
    ASSERT_TRUE(links.has_value()) << links.error().Message();
    std::vector<std::string> names;
    for (const Message& link : *links) {
      auto attrs = link.Attributes(sizeof(ifinfomsg));
      ASSERT_TRUE(attrs.has_value()) << attrs.error().Message();
      if (const Attribute* name = attrs->Find(IFLA_IFNAME)) names.push_back(name->String());
    }
    EXPECT_THAT(names, ::testing::ElementsAre("lo"));

    // A request the kernel refuses comes back as its errno.
    MessageBuilder bad(RTM_GETLINK, 0);
    ifinfomsg missing{};
    missing.ifi_index = 4242;
    bad.FixedHeader(missing);
    auto refused = sock->Request(std::move(bad).Finish());
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(base::IsErrno(refused.error(), ENODEV)) << refused.error().Message();
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
}

// A batch naming a subsystem that does not exist is refused on its begin message; the commit
// fails instead of waiting for acknowledgements that never come.
TEST(NetlinkNetnsTest, RefusedBatchFailsTheCommit) {
  auto ran = testing::RunInFreshNetns([] {
    auto sock = Socket::Open(NETLINK_NETFILTER);
    ASSERT_TRUE(sock.has_value()) << sock.error().Message();
    Batch batch(NFNL_SUBSYS_COUNT + 1);
    batch.Add(NfMessage(NFNL_SUBSYS_COUNT + 1, 0, 0, 0).Finish());
    auto committed = batch.Commit(*sock);
    ASSERT_FALSE(committed.has_value());
    EXPECT_THAT(committed.error().Message(), ::testing::HasSubstr("netlink request refused"));
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
}

}  // namespace
}  // namespace zerla::netlink
