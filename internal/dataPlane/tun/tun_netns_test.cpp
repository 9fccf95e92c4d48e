/*
 * Exercises a real TUN device against the running kernel. Test bodies run through InNetns, so
 * devices, addresses, rules and routes they create stay in a fresh network namespace. Most start
 * from UpTun, call one operation on the returned TUN, and compare what the kernel then holds, read
 * back as `ip` output or a /proc file, with exact text. Steps within a body build on each other: a
 * later expectation often counts on routes or addresses left by an earlier call.
 */
#include "internal/dataPlane/tun/tun.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/netlink/rtnetlink.h"
#include "base/netlink/testing/ip_command.h"
#include "base/netlink/testing/netns_thread.h"
#include "base/testing/assert_ok.h"
#include "base/testing/command.h"
#include "base/unique_fd.h"
#include "internal/dataPlane/tun/testing/read_packet.h"

namespace zerla::tun {
namespace {

using netlink::testing::Ip;
using ::testing::HasSubstr;
using ::testing::Not;

// Counts matches by restarting one character after each hit, so overlapping ones count too: "aa"
// occurs twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Reads until end of file instead of asking for a size, which suits /proc entries. A file that
// can't be opened yields "", so the comparison in the caller fails.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// An ASSERT_ inside `body` returns from that lambda only; the assertion here covers the outcome of
// RunInFreshNetns itself.
void InNetns(const std::function<void()>& body) {
  auto ran = netlink::testing::RunInFreshNetns(body);
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
}

// "dp-tun0" as the data plane makes it: its address, MTU 1280, up.
std::optional<TUN> UpTun() {
  const Option options[] = {WithAddress("10.99.0.1/24"), WithMTU(1280)};
  Opened opened = New("dp-tun0", options);
  // EXPECT_ and not ASSERT_, because gtest's fatal assertions need a function returning void.
  // Callers check the optional instead.
  EXPECT_TRUE(opened.result.has_value()) << opened.result.error().Message();
  if (!opened.tun) return std::nullopt;
  auto up = opened.tun->Up();
  EXPECT_TRUE(up.has_value()) << up.error().Message();
  // `opened.tun` is a member, not a local variable, so without std::move the return would attempt
  // a copy.
  return std::move(opened.tun);
}

TEST(TunNetnsTest, NewMakesALayer3DeviceThatLivesAsLongAsItsDescriptor) {
  InNetns([] {
    std::optional<TUN> tun = UpTun();
    ASSERT_TRUE(tun.has_value());
    const std::string shown = Ip({"-d", "link", "show", "dp-tun0"});
    EXPECT_THAT(shown, HasSubstr("mtu 1280"));
    // "persist off" is what ties the device to its descriptor: the kernel removes it once the
    // descriptor is closed.
    EXPECT_THAT(shown, HasSubstr("tun type tun pi off vnet_hdr off persist off"));
    // The comma picks the administrative flag out of a list such as <NOARP,UP,LOWER_UP>; neither
    // "LOWER_UP" nor "state UP" contains ",UP".
    EXPECT_THAT(shown, HasSubstr(",UP"));
    EXPECT_THAT(Ip({"-4", "addr", "show", "dp-tun0"}), HasSubstr("inet 10.99.0.1/24"));
    // Mode 2 is loose reverse-path filtering: a source address passes if it is reachable through
    // any interface, not just the one the packet came in on.
    EXPECT_EQ(ReadFile("/proc/sys/net/ipv4/conf/dp-tun0/rp_filter"), "2\n");

    ASSERT_OK(tun->Down());
    EXPECT_THAT(Ip({"link", "show", "dp-tun0"}), Not(HasSubstr(",UP")));
    // Down only cleared the flag. Destroying the TUN closes the descriptor, after which the name
    // lookup has to report ENODEV.
    tun.reset();
    auto gone = netlink::LinkByName("dp-tun0");
    ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(base::IsErrno(gone.error(), ENODEV)) << gone.error().Message();
  });
}

// A failing option stops the ones after it, yet the device stays open, loosely filtered, and
// can still be deleted by name; afterwards every operation fails on the lookup.
TEST(TunNetnsTest, FailingOptionLeavesTheDeviceOpen) {
  InNetns([] {
    // The address has no prefix length, so the first option fails and the MTU option behind it
    // must not run.
    const Option options[] = {WithAddress("10.99.0.1"), WithMTU(1280)};
    Opened opened = New("dp-tun1", options);
    ASSERT_TRUE(opened.tun.has_value());
    ASSERT_FALSE(opened.result.has_value());
    EXPECT_EQ(opened.result.error().Message(), "invalid CIDR address: 10.99.0.1");
    // 1500 is the kernel's default for a new TUN device, which shows that 1280 was not applied.
    EXPECT_THAT(Ip({"link", "show", "dp-tun1"}), HasSubstr("mtu 1500"));
    EXPECT_EQ(ReadFile("/proc/sys/net/ipv4/conf/dp-tun1/rp_filter"), "2\n");

    ASSERT_OK(opened.tun->Delete("dp-tun1"));
    auto up = opened.tun->Up();
    ASSERT_FALSE(up.has_value());
    EXPECT_TRUE(base::IsErrno(up.error(), ENODEV)) << up.error().Message();
    const std::string subnets[] = {"10.1.0.0/16"};
    EXPECT_FALSE(opened.tun->SetRoute("add", subnets, false).has_value());

    // Linux interface names hold at most 15 characters plus the terminator. This one has 21, so no
    // device is made and both halves of the result are failures.
    Opened unnamed = New("a-name-longer-than-15", {});
    EXPECT_FALSE(unnamed.tun.has_value());
    EXPECT_FALSE(unnamed.result.has_value());
  });
}

TEST(TunNetnsTest, PolicyRulesAreAddedOnceAndDeletedWhenPresent) {
  InNetns([] {
    std::optional<TUN> tun = UpTun();
    ASSERT_TRUE(tun.has_value());
    const std::string before = Ip({"rule", "show"});
    // Deleting rules that aren't there succeeds and leaves the list as it was.
    ASSERT_OK(tun->SetIPRule("delete", "4242"));
    EXPECT_EQ(Ip({"rule", "show"}), before);

    ASSERT_OK(tun->SetIPRule("add", "4242"));
    ASSERT_OK(tun->SetIPRule("add", "4242"));
    std::string rules = Ip({"rule", "show"});
    // Rule 30 consults main but ignores matches of prefix length 0, so specific routes there still
    // win while its default route is passed over and the lookup goes on to rule 31.
    EXPECT_EQ(Count(rules, "30:\tfrom all lookup main suppress_prefixlength 0\n"), 1u) << rules;
    // 0x2710 is 10000 in decimal. Packets without that mark use table 10000; marked ones skip this
    // rule.
    EXPECT_EQ(Count(rules, "31:\tnot from all fwmark 0x2710 lookup 10000\n"), 1u) << rules;
    // Counting lines also catches an extra rule whose text matches neither pattern above.
    EXPECT_EQ(Count(rules, "\n"), Count(before, "\n") + 2) << rules;

    ASSERT_OK(tun->SetIPRule("delete", "4242"));
    EXPECT_EQ(Ip({"rule", "show"}), before);

    // Someone else's priority-30 rule matching a mark is not ours: ours is added beside it, and
    // only ours goes again.
    Ip({"rule", "add", "priority", "30", "fwmark", "5", "lookup", "main"});
    ASSERT_OK(tun->SetIPRule("add", "4242"));
    rules = Ip({"rule", "show"});
    EXPECT_EQ(Count(rules, "30:\t"), 2u) << rules;
    EXPECT_EQ(Count(rules, "suppress_prefixlength 0"), 1u) << rules;
    ASSERT_OK(tun->SetIPRule("delete", "4242"));
    rules = Ip({"rule", "show"});
    EXPECT_THAT(rules, HasSubstr("30:\tfrom all fwmark 0x5 lookup main\n"));
    EXPECT_THAT(rules, Not(HasSubstr("suppress_prefixlength")));
    EXPECT_THAT(rules, Not(HasSubstr("lookup 10000")));
  });
}

TEST(TunNetnsTest, RoutesMoveToTheTunnelTableAndSubnetsAreAddedOnce) {
  InNetns([] {
    std::optional<TUN> tun = UpTun();
    ASSERT_TRUE(tun.has_value());
    ASSERT_THAT(Ip({"route", "show", "table", "main"}), HasSubstr("10.99.0.0/24 dev dp-tun0"));
    ASSERT_OK(tun->SetRoute("add", {}, /*move=*/true));
    EXPECT_EQ(Ip({"route", "show", "table", "main"}), "");
    // The comparison is exact, down to the trailing space `ip` prints, so it also proves that
    // protocol, scope and source address survive the move.
    EXPECT_EQ(Ip({"route", "show", "table", "10000"}),
              "10.99.0.0/24 dev dp-tun0 proto kernel scope link src 10.99.0.1 \n");

    const std::string host_bits[] = {"10.1.0.5/16"};
    ASSERT_OK(tun->SetRoute("add", host_bits, false));
    ASSERT_OK(tun->SetRoute("add", host_bits, false));
    const std::string with_subnet = Ip({"route", "show", "table", "10000"});
    EXPECT_EQ(Count(with_subnet, "10.1.0.0/16 dev dp-tun0"), 1u) << with_subnet;
    // Two lines: the moved connected route and the new subnet.
    EXPECT_EQ(Count(with_subnet, "\n"), 2u) << with_subnet;

    const std::string unrouted[] = {"10.3.0.0/16"};
    ASSERT_OK(tun->SetRoute("remove", unrouted, false));
    EXPECT_EQ(Ip({"route", "show", "table", "10000"}), with_subnet);

    // Subnets are handled in order and nothing is undone on failure: the first stays routed, "bad"
    // ends the call, and the third is not reached.
    const std::string second_bad[] = {"10.2.0.0/16", "bad", "10.4.0.0/16"};
    auto failed = tun->SetRoute("add", second_bad, false);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Message(), "invalid CIDR address: bad");
    const std::string after_bad = Ip({"route", "show", "table", "10000"});
    EXPECT_THAT(after_bad, HasSubstr("10.2.0.0/16 dev dp-tun0"));
    EXPECT_THAT(after_bad, Not(HasSubstr("10.4.0.0")));

    // Removal takes the kernel's moved route too, whose protocol differs from a new route's.
    const std::string both[] = {"10.1.0.0/16", "10.99.0.0/24"};
    ASSERT_OK(tun->SetRoute("remove", both, false));
    // What remains is the route the failed call had added before it met "bad".
    EXPECT_EQ(Ip({"route", "show", "table", "10000"}), "10.2.0.0/16 dev dp-tun0 \n");
  });
}

TEST(TunNetnsTest, UpdateTunAddrReplacesTheAddressAndMovesItsRoute) {
  InNetns([] {
    std::optional<TUN> tun = UpTun();
    ASSERT_TRUE(tun.has_value());
    // An empty old address is accepted. No SetRoute call appears in this test, so it is
    // UpdateTunAddr that empties main and fills table 10000.
    ASSERT_OK(tun->UpdateTunAddr("dp-tun0", "", "10.99.0.2/24"));
    EXPECT_THAT(Ip({"-4", "addr", "show", "dp-tun0"}), HasSubstr("inet 10.99.0.2/24"));
    EXPECT_EQ(Ip({"route", "show", "table", "main"}), "");
    EXPECT_THAT(Ip({"route", "show", "table", "10000"}), HasSubstr("10.99.0.0/24 dev dp-tun0"));

    ASSERT_OK(tun->UpdateTunAddr("dp-tun0", "10.99.0.2/24", "10.98.0.1/24"));
    const std::string addresses = Ip({"-4", "addr", "show", "dp-tun0"});
    EXPECT_THAT(addresses, Not(HasSubstr("10.99.0.2")));
    EXPECT_THAT(addresses, HasSubstr("inet 10.98.0.1/24"));
    EXPECT_THAT(Ip({"route", "show", "table", "10000"}),
                HasSubstr("10.98.0.0/24 dev dp-tun0 proto kernel scope link src 10.98.0.1"));

    struct Case {
      const char* name;
      const char* link;
      const char* old_cidr;
      const char* new_cidr;
      const char* error;
    };
    const Case cases[] = {
        {"unknown link", "dp-tun9", "", "10.97.0.1/24", "failed to get link by tun name: "},
        {"bad new address", "dp-tun0", "not an address", "bad",
         "failed to parse new tun ip address: invalid CIDR address: bad"},
        {"address already there", "dp-tun0", "", "10.98.0.1/24", "failed to add tun ip address: "},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto updated = tun->UpdateTunAddr(c.link, c.old_cidr, c.new_cidr);
      ASSERT_FALSE(updated.has_value());
      EXPECT_THAT(updated.error().Message(), HasSubstr(c.error));
    }
  });
}

TEST(TunNetnsTest, Ipv6LeakProtectionBlackholesBothHalvesOnce) {
  InNetns([] {
    std::optional<TUN> tun = UpTun();
    ASSERT_TRUE(tun.has_value());
    ASSERT_OK(tun->SetIPv6LeakProtection("enable"));
    ASSERT_OK(tun->SetIPv6LeakProtection("enable"));
    const std::string routes = Ip({"-6", "route", "show", "table", "main"});
    // The two halves cover all IPv6 addresses, split on the first bit, and being more specific
    // than ::/0 they beat a default route without replacing it. The space after "/1" keeps longer
    // prefixes such as ::/12 from matching.
    EXPECT_EQ(Count(routes, "blackhole ::/1 "), 1u) << routes;
    EXPECT_EQ(Count(routes, "blackhole 8000::/1 "), 1u) << routes;
    ASSERT_OK(tun->SetIPv6LeakProtection("disable"));
    // Disabling twice checks that missing routes are not an error.
    ASSERT_OK(tun->SetIPv6LeakProtection("disable"));
    EXPECT_THAT(Ip({"-6", "route", "show", "table", "main"}), Not(HasSubstr("blackhole")));
  });
}

// Sends one UDP datagram with `payload` to 10.99.0.7, with the firewall mark when given.
void SendTo7(const std::string& payload, std::optional<uint32_t> mark) {
  base::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock);
  if (mark) {
    // The mark must be on the socket before sending, since the route is chosen per datagram at
    // that point.
    ASSERT_EQ(::setsockopt(sock.get(), SOL_SOCKET, SO_MARK, &*mark, sizeof *mark), 0);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ASSERT_EQ(::inet_pton(AF_INET, "10.99.0.7", &to.sin_addr), 1);
  // No receiver is needed at the destination: a UDP send finishes once the datagram is handed on.
  ASSERT_EQ(::sendto(sock.get(), payload.data(), payload.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(payload.size()))
      << std::strerror(errno);
}

// Unmarked traffic to the tunnel network comes out of the device; carrier traffic, marked,
// takes the host's default route instead, although it was sent first.
TEST(TunNetnsTest, UnmarkedTrafficEntersTheTunnelAndMarkedTrafficBypassesIt) {
  InNetns([] {
    std::optional<TUN> tun = UpTun();
    ASSERT_TRUE(tun.has_value());
    Ip({"link", "add", "wan0", "type", "veth", "peer", "name", "wan1"});
    Ip({"link", "set", "wan1", "up"});
    // Both ends of a veth pair must be up for the link to have carrier.
    Ip({"link", "set", "wan0", "up"});
    Ip({"addr", "add", "192.168.77.1/24", "dev", "wan0"});
    // The gateway is reachable only through the subnet of the address just added, so this has to
    // come after it.
    Ip({"route", "add", "default", "via", "192.168.77.2", "dev", "wan0"});
    ASSERT_OK(tun->SetIPRule("add", "4242"));
    ASSERT_OK(tun->SetRoute("add", {}, /*move=*/true));
    ASSERT_OK(tun->UpdateTunAddr("dp-tun0", "", "10.99.0.2/24"));

    EXPECT_THAT(Ip({"route", "get", "10.99.0.7"}), HasSubstr("dev dp-tun0 table 10000"));
    // With mark 10000 rule 31 doesn't apply, so the lookup falls through to the system's ordinary
    // rule for main and its default route.
    EXPECT_THAT(Ip({"route", "get", "10.99.0.7", "mark", "10000"}),
                HasSubstr("via 192.168.77.2 dev wan0"));
    // Sent first on purpose: had it entered the tunnel, it would be read ahead of "tunnelled" and
    // fail the check below.
    SendTo7("carrier", kBypassMark);
    SendTo7("tunnelled", std::nullopt);
    EXPECT_EQ(testing::NextIpv4Payload(tun->Iface.Fd(), {10, 99, 0, 7}), "tunnelled");
  });
}

}  // namespace
}  // namespace zerla::tun
