/*
 * Checks the access lists against real iptables rules and real packets, inside network namespaces
 * and with a temporary database. AclNetnsTest compares the stored lists and the mode with the
 * chains after Init, Add, Delete, SetMode and Close. AclTrafficNetnsTest links a client, an agent
 * and a WAN namespace, sends datagrams from the client and looks whether they come out at the WAN
 * socket or at the agent's TUN device.
 */
#include "internal/dataPlane/acl/acl.h"

#include <poll.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/endpoint.h"
#include "base/netlink/testing/netns_thread.h"
#include "base/testing/assert_ok.h"
#include "base/testing/command.h"
#include "base/testing/netns.h"
#include "base/unique_fd.h"
#include "internal/dataPlane/cfg/testing/temp_store.h"
#include "internal/dataPlane/tun/testing/open_tun.h"
#include "internal/dataPlane/tun/testing/read_packet.h"
#include "internal/dataPlane/tun/tun.h"
#include "internal/firewallMgmt/testing/host_filter.h"

namespace zerla::acl {
namespace {

using firewallMgmt::testing::IptablesRules;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Both have the 0x02 bit of the first octet set, which marks locally administered addresses, so
// they belong to no vendor's hardware.
constexpr const char* kMacA = "02:00:00:00:00:0a";
constexpr const char* kMacB = "02:00:00:00:00:0b";

std::vector<std::string> Macs(const ACLRulesOutput& out) {
  std::vector<std::string> macs;
  for (const ACLRule& rule : out.list) macs.push_back(rule.mac);
  return macs;
}

std::vector<std::string> Stored(std::string_view mode) {
  auto listed = List(mode);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(listed.has_value()) << listed.error().Message();
  return listed ? Macs(*listed) : std::vector<std::string>{};
}

// Lists the whole table: `-S` prints chain declarations as well as rules, so a chain left behind
// empty shows up too.
std::string Mangle() {
  auto out = base::testing::RunCommand({"iptables", "-t", "mangle", "-S"});
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("");
}

class AclNetnsTest : public cfg::testing::TempStoreTest {
 protected:
  // The rules made by `body` belong to its namespace, while the database belongs to the fixture: a
  // test can still read the stored lists after this returns. A fatal failure in here ends this
  // helper, not the calling test.
  static void InNetns(const std::function<void()>& body) {
    auto ran = netlink::testing::RunInFreshNetns(body);
    ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  }
};

TEST_F(AclNetnsTest, EmptyDatabaseStartsInBlackListModeAndInitIsIdempotent) {
  EXPECT_EQ(GetMode(), "black_list");
  InNetns([] {
    // The second round expects exactly the lists of the first, so a jump or bypass rule appended
    // twice would fail it.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first Init" : "second Init");
      ASSERT_OK(Init());
      EXPECT_THAT(IptablesRules("mangle", "PREROUTING"),
                  ElementsAre("-A PREROUTING -j ZERLAAGENT-DP-ACL-BL"));
      // 0x2710 is 10000. With the full mask, --set-xmark clears the old mark before it sets the
      // new one, so an earlier mark does not mix in.
      EXPECT_THAT(IptablesRules("mangle", "ZERLAAGENT-DP-ACL-WL"),
                  ElementsAre("-A ZERLAAGENT-DP-ACL-WL -j MARK --set-xmark 0x2710/0xffffffff"));
      EXPECT_THAT(IptablesRules("mangle", "ZERLAAGENT-DP-ACL-BL"), IsEmpty());
    }
    const ACLRule a{.hostname = "laptop", .ip = "192.168.50.10", .mac = kMacA};
    ASSERT_OK(Add("black_list", std::span(&a, 1)));
    ASSERT_OK(Add("white_list", std::span(&a, 1)));  // both lists may name one device
    // Add has already made both rules, so this Init meets entries that are stored and in force and
    // must not double them.
    ASSERT_OK(Init());
    EXPECT_EQ(IptablesRules("mangle", "ZERLAAGENT-DP-ACL-BL").size(), 1u);
    // The device's own rule and the bypass rule that ends the white chain.
    EXPECT_EQ(IptablesRules("mangle", "ZERLAAGENT-DP-ACL-WL").size(), 2u);

    ASSERT_OK(Close());
    EXPECT_THAT(Mangle(), Not(HasSubstr("ZERLAAGENT-DP-ACL")));
  });
  // The stored lists outlive the chains, with the host name on both.
  auto black = List("black_list");
  ASSERT_TRUE(black.has_value());
  ASSERT_EQ(black->list.size(), 1u);
  EXPECT_EQ(black->list[0], (ACLRule{.hostname = "laptop", .ip = "192.168.50.10", .mac = kMacA}));
  EXPECT_EQ(black->acl_mode, "black_list");
  EXPECT_TRUE(black->status);
  EXPECT_THAT(Stored("white_list"), ElementsAre(kMacA));
}

TEST_F(AclNetnsTest, AddDeleteAndModeKeepStoreAndChainsTogether) {
  InNetns([] {
    ASSERT_OK(Init());
    // The third rule repeats the first MAC under another host name: the MAC alone makes an entry a
    // duplicate.
    const std::vector<ACLRule> rules = {{"a", "", kMacA}, {"b", "", kMacB}, {"a again", "", kMacA}};
    auto added = Add("black_list", rules);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().Message(), "duplicate mac in the added rules");
    EXPECT_THAT(Stored("black_list"), ElementsAre(kMacA, kMacB));
    // Each entry is inserted at the head.
    EXPECT_THAT(IptablesRules("mangle", "ZERLAAGENT-DP-ACL-BL"),
                ElementsAre("-A ZERLAAGENT-DP-ACL-BL -m mac --mac-source 02:00:00:00:00:0b -j "
                            "MARK --set-xmark 0x2710/0xffffffff",
                            "-A ZERLAAGENT-DP-ACL-BL -m mac --mac-source 02:00:00:00:00:0a -j "
                            "MARK --set-xmark 0x2710/0xffffffff"));

    // The second MAC is well formed but not listed. Delete has to pass over it without failing, so
    // the rule of kMacA goes and that of kMacB stays.
    const std::vector<std::string> gone = {kMacA, "02:00:00:00:00:ff"};
    ASSERT_OK(Delete("black_list", gone));
    EXPECT_THAT(Stored("black_list"), ElementsAre(kMacB));
    EXPECT_EQ(IptablesRules("mangle", "ZERLAAGENT-DP-ACL-BL").size(), 1u);

    struct Case {
      const char* name;
      std::function<base::Result<void>()> call;
      const char* error;
    };
    const ACLRule short_mac{.hostname = "", .ip = "", .mac = "aa:bb"};
    const ACLRule words{.hostname = "", .ip = "", .mac = "0/0 -j ACCEPT"};
    // The two mode texts show that the comparison is exact, in spelling and in case. "adding to no
    // list" passes a span of length 0, so nothing but the mode check can refuse it. The last MAC
    // holds further iptables words, which must be refused before a command line is built from
    // them.
    const Case refused[] = {
        {"mode without underscore", [] { return SetMode("blacklist"); }, "input error"},
        {"mode in capitals", [] { return SetMode("WHITE_LIST"); }, "input error"},
        {"adding to no list", [&] { return Add("grey_list", std::span(&short_mac, 0)); },
         "input error"},
        {"short MAC", [&] { return Add("white_list", std::span(&short_mac, 1)); },
         "invalid mac address \"aa:bb\""},
        {"words as MAC", [&] { return Add("white_list", std::span(&words, 1)); },
         "invalid mac address \"0/0 -j ACCEPT\""},
    };
    for (const Case& c : refused) {
      SCOPED_TRACE(c.name);
      auto result = c.call();
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Message(), c.error);
    }
    // The refused calls named the white list and other modes; neither the list nor the mode may
    // have changed.
    EXPECT_THAT(Stored("white_list"), IsEmpty());
    EXPECT_EQ(GetMode(), "black_list");

    // No mode is stored yet, so this call creates the row and the switch back below updates it:
    // both branches of SetMode run.
    ASSERT_OK(SetMode("white_list"));
    EXPECT_EQ(GetMode(), "white_list");
    EXPECT_THAT(IptablesRules("mangle", "PREROUTING"),
                ElementsAre("-A PREROUTING -j ZERLAAGENT-DP-ACL-WL"));
    ASSERT_OK(SetMode("black_list"));
    EXPECT_THAT(IptablesRules("mangle", "PREROUTING"),
                ElementsAre("-A PREROUTING -j ZERLAAGENT-DP-ACL-BL"));
  });
}

// A LAN client behind the agent's bridge sends to an address that the agent reaches through its
// WAN by the default route, or through the tunnel by table 10000's default route: the access
// list decides which.
class AclTrafficNetnsTest : public cfg::testing::TempStoreTest {
 protected:
  void SetUp() override {
    TempStoreTest::SetUp();
    auto agent = net_.AddNamespace("acl-agent");
    auto client = net_.AddNamespace("acl-client");
    auto wan = net_.AddNamespace("acl-wan");
    ASSERT_TRUE(agent && client && wan);
    agent_ = *agent;
    client_ = *client;
    wan_ = *wan;
    ASSERT_OK(net_.AddBridge(agent_, "br-lan"));
    ASSERT_OK(net_.AddVeth(agent_, "lan0", client_, "eth0"));
    ASSERT_OK(net_.SetMaster(agent_, "lan0", "br-lan"));
    ASSERT_OK(net_.AddVeth(agent_, "wan0", wan_, "wan1"));
    ASSERT_OK(net_.AddAddress(agent_, "br-lan", "192.168.50.1/24"));
    ASSERT_OK(net_.AddAddress(agent_, "wan0", "203.0.113.1/24"));
    ASSERT_OK(net_.AddAddress(client_, "eth0", "192.168.50.10/24"));
    ASSERT_OK(net_.AddAddress(wan_, "wan1", "203.0.113.5/24"));
    // The target sits on the WAN namespace's loopback, outside the subnets of the agent's links,
    // so the agent needs a route to reach it and the choice of routing table decides the way.
    ASSERT_OK(net_.AddAddress(wan_, "lo", "198.51.100.7/32"));
    for (const auto& [ns, link] : {std::pair{agent_, "br-lan"},
                                   {agent_, "lan0"},
                                   {agent_, "wan0"},
                                   {client_, "eth0"},
                                   {wan_, "wan1"}}) {
      ASSERT_OK(net_.LinkUp(ns, link));
    }
    // The client gets the MAC that the tests put on the lists, since the rules match the source
    // address of the frames it sends.
    ASSERT_OK(net_.Exec(client_, {"ip", "link", "set", "eth0", "address", kMacA}));
    // Routes follow LinkUp because the kernel accepts a gateway only if it can be reached over a
    // link that is up.
    ASSERT_OK(net_.Exec(client_, {"ip", "route", "add", "default", "via", "192.168.50.1"}));
    ASSERT_OK(net_.Exec(agent_, {"ip", "route", "add", "default", "via", "203.0.113.5"}));
    // Without forwarding the agent would drop the client's datagrams, which are addressed to
    // another host, instead of routing them.
    ASSERT_OK(net_.Exec(agent_, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
    ASSERT_OK(net_.Run(agent_, [&] {
      // A fatal failure inside OpenUp returns from OpenUp alone; the wrapper ends this lambda too,
      // before `tun_` is dereferenced.
      ASSERT_NO_FATAL_FAILURE(tun::testing::OpenUp("dp-tun0", "10.99.0.1/24", tun_));
      ASSERT_OK(tun_->SetIPRule("add", "4242"));
      // The tunnel claims all destinations, so an unmarked datagram goes there and the access list
      // is what can send it to the WAN.
      const std::string everything[] = {"0.0.0.0/0"};
      ASSERT_OK(tun_->SetRoute("add", everything, /*move=*/true));
    }));
    ASSERT_OK(net_.Run(wan_, [&] {
      // A socket stays in the namespace it was created in, so ReceivedOnWan can poll it without
      // entering the WAN namespace again.
      wan_socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      ASSERT_EQ(::bind(wan_socket_.get(), kTarget.SockAddr(), kTarget.SockLen()), 0)
          << std::strerror(errno);
    }));
  }

  void InAgent(const std::function<void()>& body) { ASSERT_OK(net_.Run(agent_, body)); }

  void SendFromClient(const std::string& payload) {
    ASSERT_OK(net_.Run(client_, [&] {
      // Created while in the client's namespace, so the datagram leaves through eth0 and crosses
      // the agent as forwarded traffic.
      base::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      ASSERT_EQ(::sendto(sock.get(), payload.data(), payload.size(), 0, kTarget.SockAddr(),
                         kTarget.SockLen()),
                static_cast<ssize_t>(payload.size()))
          << std::strerror(errno);
    }));
  }

  // What reached the target through the WAN, or "" when nothing did within the watchdog.
  std::string ReceivedOnWan() {
    // poll gives 0 on a time-out and -1 on an error; both return "", which then fails the caller's
    // comparison.
    pollfd p{.fd = wan_socket_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, /*watchdog ms=*/5000) != 1) return "";
    char buf[64];
    // One recv takes one whole datagram, so payloads do not run together; those of the test fit
    // into the 64 bytes.
    ssize_t n = ::recv(wan_socket_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  std::string ReceivedOnTun() {
    return tun::testing::NextIpv4Payload(tun_->Iface.Fd(), {198, 51, 100, 7});
  }

  const base::Endpoint kTarget = *base::Endpoint::FromIP("198.51.100.7", 9);
  // Members are destroyed in reverse order: declared before `tun_` and `wan_socket_`, the fixture
  // that made the namespaces outlives both.
  base::testing::NetnsFixture net_;
  std::string agent_, client_, wan_;
  std::optional<tun::TUN> tun_;
  base::UniqueFd wan_socket_;
};

// Each bypassing datagram is sent before a tunnelled one, so that the first datagram the TUN
// device hands over tells whether the bypassing one went there too.
TEST_F(AclTrafficNetnsTest, ListedDevicesBypassTheTunnelByMark) {
  InAgent([] { ASSERT_OK(Init()); });
  const ACLRule client{.hostname = "client", .ip = "192.168.50.10", .mac = kMacA};
  InAgent([&] { ASSERT_OK(Add("black_list", std::span(&client, 1))); });
  SendFromClient("black-listed");
  EXPECT_EQ(ReceivedOnWan(), "black-listed");

  const std::string mac[] = {kMacA};
  InAgent([&] { ASSERT_OK(Delete("black_list", mac)); });
  SendFromClient("not listed");
  EXPECT_EQ(ReceivedOnTun(), "not listed");

  // An empty white list lets no device into the tunnel.
  InAgent([] { ASSERT_OK(SetMode("white_list")); });
  SendFromClient("not white-listed");
  EXPECT_EQ(ReceivedOnWan(), "not white-listed");
  // With -v, iptables prints the counters of a rule as "-c packets bytes". Counts other than "0 0"
  // at the MARK rule show that the datagram went to the WAN because the white chain marked it, and
  // not for another reason.
  InAgent([&] {
    auto counted =
        base::testing::RunCommand({"iptables", "-t", "mangle", "-S", "ZERLAAGENT-DP-ACL-WL", "-v"});
    ASSERT_TRUE(counted.has_value()) << counted.error().Message();
    EXPECT_THAT(*counted, HasSubstr("-A ZERLAAGENT-DP-ACL-WL -c "));
    EXPECT_THAT(*counted, Not(HasSubstr("-A ZERLAAGENT-DP-ACL-WL -c 0 0 -j MARK"))) << *counted;
  });

  // The new rule lands ahead of the bypass rule, so the client's packets now leave the chain
  // unmarked and take the tunnel.
  InAgent([&] { ASSERT_OK(Add("white_list", std::span(&client, 1))); });
  SendFromClient("white-listed");
  EXPECT_EQ(ReceivedOnTun(), "white-listed");
}

}  // namespace
}  // namespace zerla::acl
