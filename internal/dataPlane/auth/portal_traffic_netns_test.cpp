// The portal with real traffic: a LAN client namespace behind the agent's namespace, whose
// "dp-tun0" is a veth toward a far namespace standing in for the tunnel's other side. Two hosts:
// one with an empty table inet fw4, where the portal is nftables sets and rules and works on
// kernels without the ipset type "hash:ip,mac"; and one with the data plane's iptables chains,
// where the portal is the ipsets and iptables rules, which needs that type.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "base/testing/eventually.h"
#include "base/testing/netns.h"
#include "base/unique_fd.h"
#include "internal/dataPlane/auth/portal.h"
#include "internal/dataPlane/auth/testing/portal_node.h"

namespace zerla::auth {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kFar = "10.99.0.2";
constexpr uint16_t kPortalPort = 8080;  // the node's management HTTP port (PortalNodeTest)
// Long enough for the checks right after a login to finish within it on a loaded machine.
constexpr uint64_t kTimeoutSeconds = 5;

// What became of one probe from the LAN client.
enum class Outcome { kPortal, kFar, kRefused, kNothing };

std::string Name(Outcome o) {
  switch (o) {
    case Outcome::kPortal:
      return "portal";
    case Outcome::kFar:
      return "far side";
    case Outcome::kRefused:
      return "refused";
    case Outcome::kNothing:
      return "nothing";
  }
  return "?";
}

enum class Host { kFw4, kIptables };

class PortalTrafficNetnsTest : public testing::PortalNodeTest,
                               public ::testing::WithParamInterface<Host> {
 protected:
  void SetUp() override {
    PortalNodeTest::SetUp();
    for (auto [label, out] :
         {std::pair{"lan", &lan_}, std::pair{"agent", &agent_}, std::pair{"far", &far_}}) {
      auto ns = net_.AddNamespace(label);
      ASSERT_TRUE(ns.has_value()) << ns.error().Message();
      *out = *ns;
    }
    ASSERT_TRUE(net_.AddVeth(lan_, "lan0", agent_, "br-lan").has_value());
    ASSERT_TRUE(net_.AddVeth(agent_, "dp-tun0", far_, "tun0").has_value());
    for (auto [ns, link, cidr] : {std::tuple{lan_, "lan0", "192.168.50.2/24"},
                                  std::tuple{agent_, "br-lan", "192.168.50.1/24"},
                                  std::tuple{agent_, "dp-tun0", "10.99.0.1/24"},
                                  std::tuple{far_, "tun0", "10.99.0.2/24"}}) {
      ASSERT_TRUE(net_.AddAddress(ns, link, cidr).has_value());
      ASSERT_TRUE(net_.LinkUp(ns, link).has_value());
    }
    for (auto [ns, argv] :
         {std::pair{lan_, std::vector<std::string>{"ip", "route", "add", "default", "via",
                                                   "192.168.50.1"}},
          std::pair{far_, std::vector<std::string>{"ip", "route", "add", "192.168.50.0/24", "via",
                                                   "10.99.0.1"}},
          std::pair{agent_, std::vector<std::string>{"sysctl", "-qw", "net.ipv4.ip_forward=1"}}}) {
      auto ran = net_.Exec(ns, argv);
      ASSERT_TRUE(ran.has_value()) << ran.error().Message();
    }
    ASSERT_NO_FATAL_FAILURE(GetParam() == Host::kFw4 ? MakeFw4Host() : MakeIptablesHost());
    if (IsSkipped()) return;
    auto link = net_.Exec(lan_, {"ip", "-o", "link", "show", "lan0"});
    ASSERT_TRUE(link.has_value()) << link.error().Message();
    const size_t ether = link->find("link/ether ");
    ASSERT_NE(ether, std::string::npos) << *link;
    client_mac_ = link->substr(ether + 11, 17);

    portal_ = Socket(agent_, SOCK_STREAM, kPortalPort);
    far_tcp_ = Socket(far_, SOCK_STREAM, 80);
    far_dns_ = Socket(far_, SOCK_DGRAM, 53);
    far_udp_ = Socket(far_, SOCK_DGRAM, 5353);
  }

  void InAgentNs(const std::vector<std::vector<std::string>>& argvs) {
    for (const auto& argv : argvs) {
      auto ran = net_.Exec(agent_, argv);
      ASSERT_TRUE(ran.has_value()) << ran.error().Message();
    }
  }
  void MakeFw4Host() { InAgentNs({{"nft", "add", "table", "inet", "fw4"}}); }
  // The data plane's filter chains, hooked as the plane hooks them.
  void MakeIptablesHost() {
    auto probe = net_.Exec(agent_, {"ipset", "create", "ZT-PROBE", "hash:ip,mac"});
    if (!probe) {
      GTEST_SKIP() << "the kernel lacks the ipset type hash:ip,mac, which the iptables form of the "
                      "portal needs: "
                   << probe.error().Message();
    }
    InAgentNs({{"ipset", "destroy", "ZT-PROBE"},
               {"iptables", "-N", "ZERLAAGENT-DP-FORWARD"},
               {"iptables", "-A", "FORWARD", "-j", "ZERLAAGENT-DP-FORWARD"},
               {"iptables", "-N", "ZERLAAGENT-DP-OUTPUT"},
               {"iptables", "-A", "OUTPUT", "-j", "ZERLAAGENT-DP-OUTPUT"}});
  }

  void InAgent(const std::function<void()>& body) {
    auto ran = net_.Run(agent_, body);
    ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  }

  // A socket of `ns` bound to any address at `port`, listening when it is TCP.
  base::UniqueFd Socket(const std::string& ns, int type, uint16_t port) {
    base::UniqueFd fd;
    auto ran = net_.Run(ns, [&] {
      fd.reset(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (port == 0) return;
      const int one = 1;
      (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
      if (type == SOCK_STREAM) {
        EXPECT_EQ(::listen(fd.get(), 8), 0);
      }
    });
    EXPECT_TRUE(ran.has_value());
    EXPECT_TRUE(fd);
    return fd;
  }

  // The client sends one TCP connection or UDP datagram to the far side's `port` and sees where
  // it lands: at the portal, at the far side, refused (a reset or an ICMP error), or nowhere.
  Outcome Probe(int type, uint16_t port) {
    base::UniqueFd client = Socket(lan_, type, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, kFar, &to.sin_addr);
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 &&
        errno != EINPROGRESS) {
      return Outcome::kRefused;
    }
    if (type == SOCK_DGRAM) (void)::send(client.get(), "x", 1, 0);
    pollfd fds[] = {{client.get(), static_cast<short>(type == SOCK_STREAM ? POLLOUT : POLLIN), 0},
                    {portal_.get(), POLLIN, 0},
                    {far_tcp_.get(), POLLIN, 0},
                    {far_dns_.get(), POLLIN, 0},
                    {far_udp_.get(), POLLIN, 0}};
    // Bounded by the probe's own watchdog; the traffic is between namespaces of this host.
    for (int rounds = 0; rounds < 20; ++rounds) {
      if (::poll(fds, std::size(fds), 100) < 0) return Outcome::kNothing;
      for (size_t i = 1; i < std::size(fds); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        if (i <= 2) {
          base::UniqueFd accepted(::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
        } else {
          char byte;
          (void)::recv(fds[i].fd, &byte, 1, 0);
        }
        return i == 1 ? Outcome::kPortal : Outcome::kFar;
      }
      if (fds[0].revents & (POLLERR | POLLHUP)) return Outcome::kRefused;
      if (fds[0].revents & POLLOUT) fds[0].fd = -1;  // connected; the listener tells where
    }
    return Outcome::kNothing;
  }

  void ExpectProbes(Outcome tcp80, Outcome dns, Outcome udp) {
    EXPECT_EQ(Name(Probe(SOCK_STREAM, 80)), Name(tcp80)) << "TCP to port 80";
    EXPECT_EQ(Name(Probe(SOCK_DGRAM, 53)), Name(dns)) << "DNS";
    EXPECT_EQ(Name(Probe(SOCK_DGRAM, 5353)), Name(udp)) << "other UDP";
  }

  // The host's packet-filter state, as its tools list it.
  std::string PortalState() {
    std::vector<std::vector<std::string>> listings = {{"nft", "list", "table", "inet", "fw4"}};
    if (GetParam() == Host::kIptables) {
      listings = {{"iptables", "-S"}, {"iptables", "-t", "nat", "-S"}, {"ipset", "list", "-n"}};
    }
    std::string out;
    for (const auto& argv : listings) {
      auto listed = net_.Exec(agent_, argv);
      EXPECT_TRUE(listed.has_value());
      out += listed.value_or("");
    }
    return out;
  }

  base::testing::NetnsFixture net_;
  std::string lan_, agent_, far_;
  std::string client_mac_;
  base::UniqueFd portal_, far_tcp_, far_dns_, far_udp_;
};

TEST_P(PortalTrafficNetnsTest, ClientsLogInPassUntilTheTimeoutAndDisableLeavesNothing) {
  ExpectProbes(Outcome::kFar, Outcome::kFar, Outcome::kFar);  // no portal yet

  InAgent([] {
    auto enabled = Enable(kTimeoutSeconds);
    ASSERT_TRUE(enabled.has_value()) << enabled.error().Message();
  });
  EXPECT_TRUE(PortalOn());
  ExpectProbes(Outcome::kPortal, Outcome::kFar, Outcome::kRefused);

  // A login: the client's address and MAC enter the set; its traffic passes.
  InAgent([&] {
    ASSERT_TRUE(CreateSet(HostFilterOps(), kIPMACSet, "hash:ip,mac", PortalTimeout()).has_value());
    ASSERT_TRUE(AddEntry(HostFilterOps(), kIPMACSet, "192.168.50.2," + client_mac_).has_value());
  });
  ExpectProbes(Outcome::kFar, Outcome::kFar, Outcome::kFar);
  // The kernel drops the entry after the portal time-out; the client must log in again.
  EXPECT_TRUE(base::testing::Eventually(
      [&] { return Probe(SOCK_DGRAM, 5353) == Outcome::kRefused; }, base::seconds(30)));
  ExpectProbes(Outcome::kPortal, Outcome::kFar, Outcome::kRefused);

  // Enable again: one set of sets and rules, the same as after the first.
  const std::string once = PortalState();
  EXPECT_THAT(once, HasSubstr("ZERLAAGENT-DP-AUTH-IPMAC"));
  InAgent([] {
    auto enabled = Enable(kTimeoutSeconds);
    ASSERT_TRUE(enabled.has_value()) << enabled.error().Message();
  });
  EXPECT_EQ(PortalState(), once);

  InAgent([] { ASSERT_TRUE(Disable().has_value()); });
  EXPECT_FALSE(PortalOn());
  EXPECT_THAT(PortalState(), Not(HasSubstr("ZERLAAGENT")));
  ExpectProbes(Outcome::kFar, Outcome::kFar, Outcome::kFar);
}

INSTANTIATE_TEST_SUITE_P(Hosts, PortalTrafficNetnsTest,
                         ::testing::Values(Host::kFw4, Host::kIptables), [](const auto& info) {
                           return std::string(info.param == Host::kFw4 ? "Fw4" : "Iptables");
                         });

}  // namespace
}  // namespace zerla::auth
