/*
 * Drives port forwarding against the real iptables and kernel inside throwaway network namespaces,
 * and compares the nat chains, the stored rows and a live packet with what is expected. Most tests
 * run their body in a fresh namespace with one LAN link and hold a scoped object that calls Init
 * on entry, then cancels and waits on exit. Chains are read in the namespace of the calling
 * thread, so those checks sit inside the body, while the store is a temporary directory that
 * outlives the namespace and can be checked afterwards. The last test joins two namespaces, pushes
 * a hand-made SYN in through a TUN device and reads the answer back from it.
 */
#include "internal/dataPlane/portforwarding/portforwarding.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/endpoint.h"
#include "base/netlink/testing/netns_thread.h"
#include "base/task.h"
#include "base/testing/assert_ok.h"
#include "base/testing/command.h"
#include "base/testing/netns.h"
#include "base/testing/process_counts.h"
#include "base/unique_fd.h"
#include "internal/dataPlane/cfg/testing/temp_store.h"
#include "internal/dataPlane/forwarding/dns_rewrite.h"
#include "internal/dataPlane/tun/testing/open_tun.h"
#include "internal/dataPlane/tun/tun.h"
#include "internal/firewallMgmt/testing/host_filter.h"

namespace zerla::portforwarding {
namespace {

using firewallMgmt::testing::IptablesRules;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Both MACs have the locally administered bit (0x02) set in their first octet, so they cannot
// match a vendor-assigned address.
constexpr const char* kMac = "02:00:00:00:00:0a";
constexpr const char* kOtherMac = "02:00:00:00:00:0b";
constexpr const char* kRangeError =
    "port range forwarding only supports one-to-one port mapping for the same port range by adding "
    "a single rule";

PortForwardingRuleAddInput Rule(std::string name, std::string ip, std::string device_port,
                                std::string tunnel_port, std::string protocol,
                                std::string mac = "") {
  return PortForwardingRuleAddInput{.name = std::move(name),
                                    .lan_dst_ip = std::move(ip),
                                    .lan_dst_mac = std::move(mac),
                                    .lan_dst_port = std::move(device_port),
                                    .tun_src_port = std::move(tunnel_port),
                                    .protocol = std::move(protocol),
                                    .description = ""};
}

std::vector<std::string> StoredNames() {
  auto listed = List();
  // An EXPECT is used because ASSERT cannot leave a function that returns a value. The streamed
  // text is evaluated only when the expectation fails, so error() is not touched on success.
  EXPECT_TRUE(listed.has_value()) << listed.error().Message();
  std::vector<std::string> names;
  if (listed) {
    EXPECT_TRUE(listed->status);
    for (const auto& rule : listed->list) names.push_back(rule.name);
  }
  return names;
}

// Rules come back in chain order, which the ElementsAre checks depend on. An existing chain
// without rules reads as an empty list.
std::vector<std::string> In() { return IptablesRules("nat", "ZERLAAGENT-DP-PF-IN"); }
std::vector<std::string> Out() { return IptablesRules("nat", "ZERLAAGENT-DP-PF-OUT"); }

// Builds the line as iptables prints it back, where "-m tcp" follows "-p tcp" before the port
// match. A range has two spellings in one line: `tunnel_port` is "8000:8010", while `to` ends in
// "8000-8010".
std::string Dnat(const std::string& protocol, const std::string& tunnel_port,
                 const std::string& to) {
  return fmt::format("-A ZERLAAGENT-DP-PF-IN -p {} -m {} --dport {} -j DNAT --to-destination {}",
                     protocol, protocol, tunnel_port, to);
}

// Takes the device's port, not the tunnel's: POSTROUTING sees the packet after DNAT has rewritten
// its destination. A single host is printed with "/32".
std::string Masquerade(const std::string& ip, const std::string& protocol,
                       const std::string& port) {
  return fmt::format("-A ZERLAAGENT-DP-PF-OUT -d {}/32 -p {} -m {} --dport {} -j MASQUERADE", ip,
                     protocol, protocol, port);
}

// A failed ASSERT returns from this helper only; the test is marked as failed, but the caller
// carries on with its next line.
void Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = base::testing::RunCommand(argv);
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
}

// The kernel's ARP entry for `ip` on the LAN link of the calling thread's namespace.
void Neighbour(const std::string& ip, const std::string& mac) {
  // "permanent" keeps the entry from ageing out and needs no device to answer ARP. The entry is
  // keyed by address, so giving a MAC a second address leaves its first entry in place.
  Ip({"neigh", "replace", ip, "lladdr", mac, "dev", "lan0", "nud", "permanent"});
}

// Init under a context of its own; leaving the scope stops the loop and waits for it.
class Running {
 public:
  // The result is kept rather than asserted, because one test expects Init to fail.
  explicit Running(base::Clock& clock = base::RealClock()) {
    init_ = Init("dp-tun0", ctx_, wg_, clock);
  }
  // Cancelling comes first: with the context still live and no Close called, Wait would block on
  // the loop. The chains are left in place, so a test that wants them gone calls Close itself.
  ~Running() {
    cancel_();
    wg_.Wait();
  }
  [[nodiscard]] const base::Result<void>& InitResult() const { return init_; }

 private:
  // Must stay declared before `ctx_` and `cancel_`, which are references into it and are bound in
  // declaration order.
  std::pair<base::Context, base::CancelFunc> pair_ = base::WithCancel(base::Background());
  base::Context& ctx_ = pair_.first;
  base::CancelFunc& cancel_ = pair_.second;
  base::WaitGroup wg_;
  base::Result<void> init_;
};

// The store lives in a temporary root; its /proc/net is the reading thread's own, so that the
// ARP table read is the kernel's table of the namespace the code runs in.
class PortForwardingNetnsTest : public cfg::testing::TempStoreTest {
 protected:
  void SetUp() override {
    TempStoreTest::SetUp();
    const std::filesystem::path proc = std::filesystem::path(tmp_.Path()) / "proc";
    std::filesystem::create_directories(proc);
    // "thread-self" resolves for the thread that opens the path; "/proc/self/net" would show the
    // namespace of the process's main thread instead.
    std::filesystem::create_symlink("/proc/thread-self/net", proc / "net");
  }

  // Runs `body` in a fresh namespace with a LAN link "lan0" (192.168.50.1/24).
  static void InNetns(const std::function<void()>& body) {
    // An ASSERT that fails inside `body` ends only the body, so checks placed after InNetns still
    // run.
    auto ran = netlink::testing::RunInFreshNetns([&] {
      Ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"});
      Ip({"addr", "add", "192.168.50.1/24", "dev", "lan0"});
      // Both ends of the pair stay in this namespace. A veth has carrier only when its two ends
      // are up, so the unused peer is raised as well.
      Ip({"link", "set", "lan1", "up"});
      Ip({"link", "set", "lan0", "up"});
      body();
    });
    ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  }
};

TEST_F(PortForwardingNetnsTest, RangesProtocolsDuplicatesAndDeletion) {
  InNetns([] {
    Running running;
    ASSERT_OK(running.InitResult());
    EXPECT_THAT(IptablesRules("nat", "PREROUTING"),
                ElementsAre("-A PREROUTING -i dp-tun0 -j ZERLAAGENT-DP-PF-IN"));
    // This jump names no interface: which packets are masqueraded is decided by the device address
    // and port in each rule of the chain.
    EXPECT_THAT(IptablesRules("nat", "POSTROUTING"),
                ElementsAre("-A POSTROUTING -j ZERLAAGENT-DP-PF-OUT"));

    ASSERT_OK(Add(Rule("range", "192.168.50.10", "8000-8010", "8000-8010", "tcp")));
    EXPECT_THAT(In(), ElementsAre(Dnat("tcp", "8000:8010", "192.168.50.10:8000-8010")));
    EXPECT_THAT(Out(), ElementsAre(Masquerade("192.168.50.10", "tcp", "8000:8010")));

    // "all" becomes a tcp and a udp rule in each chain, so the three additions leave 1 + 2 + 1 = 4
    // rules.
    ASSERT_OK(Add(Rule("web", "192.168.50.11", "80", "80", "all")));
    ASSERT_OK(Add(Rule("alt", "192.168.50.12", "80", "8080", "tcp")));
    EXPECT_THAT(In(), ElementsAre(Dnat("tcp", "8000:8010", "192.168.50.10:8000-8010"),
                                  Dnat("tcp", "80", "192.168.50.11:80"),
                                  Dnat("udp", "80", "192.168.50.11:80"),
                                  Dnat("tcp", "8080", "192.168.50.12:80")));
    EXPECT_THAT(Out(), ElementsAre(Masquerade("192.168.50.10", "tcp", "8000:8010"),
                                   Masquerade("192.168.50.11", "tcp", "80"),
                                   Masquerade("192.168.50.11", "udp", "80"),
                                   Masquerade("192.168.50.12", "tcp", "80")));

    // A tunnel port is taken once whatever the protocol, and so is a name.
    for (const auto& rule : {Rule("web-udp", "192.168.50.13", "53", "80", "udp"),
                             Rule("web", "192.168.50.13", "81", "81", "tcp")}) {
      SCOPED_TRACE(rule.name);
      auto added = Add(rule);
      ASSERT_FALSE(added.has_value());
      EXPECT_EQ(added.error().Message(),
                "duplicate rule names or external ports exist in the added rules");
    }
    EXPECT_EQ(In().size(), 4u);

    // The rule on tunnel port 80 goes; the one on 8080, with the same device port, stays.
    ASSERT_OK(Delete("web"));
    EXPECT_THAT(In(), ElementsAre(Dnat("tcp", "8000:8010", "192.168.50.10:8000-8010"),
                                  Dnat("tcp", "8080", "192.168.50.12:80")));
    // The masquerade rules for "web" and "alt" both match tcp port 80, so the device address is
    // what tells them apart when "web" is removed.
    EXPECT_THAT(Out(), ElementsAre(Masquerade("192.168.50.10", "tcp", "8000:8010"),
                                   Masquerade("192.168.50.12", "tcp", "80")));

    auto unknown = Delete("nothing");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().Message(), "port forwarding rule nothing not found");
    EXPECT_EQ(In().size(), 2u);
    EXPECT_EQ(Out().size(), 2u);

    ASSERT_OK(Close("dp-tun0"));
    // Lists the whole nat table, so a leftover jump in PREROUTING or POSTROUTING is caught as well
    // as a leftover chain.
    auto nat = base::testing::RunCommand({"iptables", "-t", "nat", "-S"});
    ASSERT_TRUE(nat.has_value()) << nat.error().Message();
    EXPECT_THAT(*nat, Not(HasSubstr("ZERLAAGENT-DP-PF")));
  });
  // Close took the chains away but not the rows: "web" is missing because it was deleted, and
  // "web-udp" because it was refused as a duplicate.
  EXPECT_THAT(StoredNames(), ElementsAre("range", "alt"));
}

// Every value reaches an iptables command line: a bad one is refused before anything is stored.
TEST_F(PortForwardingNetnsTest, BadValuesStoreNothing) {
  struct Case {
    const char* name;
    PortForwardingRuleAddInput rule;
    std::string error;
  };
  // Each row is wrong in one respect, so the message shows which check refused it. In the row
  // without an address the MAC is well formed, but a fresh namespace has no ARP entry for it; the
  // address therefore stays empty and is refused as such.
  const Case cases[] = {
      {"ranges differ", Rule("r", "192.168.50.10", "8000-8010", "9000-9010", "tcp"), kRangeError},
      {"range against one port", Rule("r", "192.168.50.10", "8000-8010", "8000", "tcp"),
       kRangeError},
      {"one port against a range", Rule("r", "192.168.50.10", "8000", "8000-8010", "tcp"),
       kRangeError},
      {"words after a port", Rule("r", "192.168.50.10", "80", "80 -j ACCEPT", "tcp"),
       "invalid tun_src_port \"80 -j ACCEPT\""},
      {"port zero", Rule("r", "192.168.50.10", "0", "80", "tcp"), "invalid lan_dst_port \"0\""},
      {"range upside down", Rule("r", "192.168.50.10", "8010-8000", "8010-8000", "tcp"),
       "invalid lan_dst_port \"8010-8000\""},
      {"range in the other form", Rule("r", "192.168.50.10", "8000:8010", "8000:8010", "tcp"),
       "invalid lan_dst_port \"8000:8010\""},
      {"words as address", Rule("r", "0/0 -j ACCEPT", "80", "80", "tcp"),
       "invalid lan_dst_ip \"0/0 -j ACCEPT\""},
      {"network as address", Rule("r", "192.168.50.0/24", "80", "80", "tcp"),
       "invalid lan_dst_ip \"192.168.50.0/24\""},
      {"no address, MAC unknown", Rule("r", "", "80", "80", "tcp", kOtherMac),
       "invalid lan_dst_ip \"\""},
      {"short MAC", Rule("r", "192.168.50.10", "80", "80", "tcp", "aa:bb"),
       "invalid lan_dst_mac \"aa:bb\""},
      {"protocol in capitals", Rule("r", "192.168.50.10", "80", "80", "TCP"),
       "invalid protocol \"TCP\""},
      {"words as protocol", Rule("r", "192.168.50.10", "80", "80", "tcp -j ACCEPT"),
       "invalid protocol \"tcp -j ACCEPT\""},
      {"no protocol", Rule("r", "192.168.50.10", "80", "80", ""), "invalid protocol \"\""},
  };
  InNetns([&] {
    Running running;
    ASSERT_OK(running.InitResult());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto added = Add(c.rule);
      ASSERT_FALSE(added.has_value());
      EXPECT_EQ(added.error().Message(), c.error);
    }
    EXPECT_THAT(In(), IsEmpty());
    EXPECT_THAT(Out(), IsEmpty());
  });
  // Empty chains alone would not prove the refusal came early enough, since Add stores a row
  // before applying it and keeps the row if iptables refuses the rule.
  EXPECT_THAT(StoredNames(), IsEmpty());
}

TEST_F(PortForwardingNetnsTest, KnownMacGivesTheAddressAndARefusedRuleBlocksNoOther) {
  InNetns([] {
    // The entry must exist before Add, which looks the MAC up at the time of the call.
    Neighbour("192.168.50.20", kMac);
    {
      Running running;
      ASSERT_OK(running.InitResult());
      // iptables has no "--dport" for icmp: the row stays, its rules are refused.
      auto refused = Add(Rule("ping", "192.168.50.30", "9000", "9000", "icmp"));
      ASSERT_FALSE(refused.has_value());
      EXPECT_THAT(refused.error().Message(), HasSubstr("failed to add port forwarding rule: "));
      ASSERT_OK(Add(Rule("cam", "192.168.50.10", "80", "8080", "tcp", kMac)));
      auto listed = List();
      ASSERT_TRUE(listed.has_value());
      ASSERT_EQ(listed->list.size(), 2u);
      EXPECT_EQ(listed->list[1].lan_dst_ip, "192.168.50.20");
      EXPECT_THAT(In(), ElementsAre(Dnat("tcp", "8080", "192.168.50.20:80")));
      // Removes the chains before the second Init, so the rules found after that can only have
      // come from the stored rows.
      ASSERT_OK(Close("dp-tun0"));
    }
    // The next start skips the refused rule and applies the one after it.
    Running again;
    // Init reports the failure of "ping" even though it went on to apply "cam", so an error here
    // does not mean that nothing was applied.
    ASSERT_FALSE(again.InitResult().has_value());
    EXPECT_THAT(again.InitResult().error().Message(),
                HasSubstr("failed to add port forwarding rule: "));
    EXPECT_THAT(In(), ElementsAre(Dnat("tcp", "8080", "192.168.50.20:80")));
    EXPECT_THAT(Out(), ElementsAre(Masquerade("192.168.50.20", "tcp", "80")));
    ASSERT_OK(Close("dp-tun0"));
  });
  EXPECT_THAT(StoredNames(), ElementsAre("ping", "cam"));
}

// Waits, with a real-time watchdog, until the DNAT chain reads `want`.
void AwaitDnat(const std::vector<std::string>& want) {
  // The loop applies its changes on another thread after the clock moves, hence the polling: up to
  // 100 pauses of 50 ms, about 5 s plus the time iptables takes. The final EXPECT reads the chain
  // again, so a mismatch prints both lists.
  for (int i = 0; i < 100 && In() != want; ++i) ::usleep(50'000);
  EXPECT_EQ(In(), want);
}

// The order of the DNAT rules shows which were replaced: a replaced rule moves to the end.
TEST_F(PortForwardingNetnsTest, RulesFollowAMovedDeviceOnce) {
  InNetns([] {
    Neighbour("192.168.50.10", kMac);
    Neighbour("192.168.50.40", kOtherMac);
    // With a manual clock, an adapt pass runs when the test advances time and not in between,
    // which keeps the rule order predictable.
    base::ManualClock clock;
    Running running(clock);
    ASSERT_OK(running.InitResult());
    // The empty address is accepted because the ARP table knows the MAC; the row is stored with
    // 192.168.50.10.
    ASSERT_OK(Add(Rule("a", "", "80", "8080", "tcp", kMac)));
    ASSERT_OK(Add(Rule("b", "", "22", "2222", "tcp", kOtherMac)));

    // The old entry has to go first, or the MAC would be listed under two addresses and the lookup
    // would be ambiguous.
    Ip({"neigh", "del", "192.168.50.10", "dev", "lan0"});
    Neighbour("192.168.50.30", kMac);
    // The loop must already be waiting on the clock; a timer set after the jump would not fire
    // from it.
    ASSERT_TRUE(clock.AwaitTimers(1, std::chrono::seconds(5)));
    clock.Advance(kRulesAutoAdaptPeriod);
    // The chain read 8080, 2222 before the pass. Moving "a" deletes its rule and appends the new
    // one, which gives 2222, 8080.
    AwaitDnat({Dnat("tcp", "2222", "192.168.50.40:22"), Dnat("tcp", "8080", "192.168.50.30:80")});
    EXPECT_THAT(Out(), ElementsAre(Masquerade("192.168.50.40", "tcp", "22"),
                                   Masquerade("192.168.50.30", "tcp", "80")));

    // A marker without a MAC, so the loop does not move it. The chain now reads 2222, 8080, 8443;
    // moving "b" alone gives 8080, 8443, 2222, whereas replacing "a" again would give 8443, 8080,
    // 2222.
    ASSERT_OK(Add(Rule("late", "192.168.50.50", "443", "8443", "tcp")));
    Ip({"neigh", "del", "192.168.50.40", "dev", "lan0"});
    Neighbour("192.168.50.41", kOtherMac);
    clock.Advance(kRulesAutoAdaptPeriod);
    // "a" is processed before "b": had it been replaced again, it would follow "late".
    AwaitDnat({Dnat("tcp", "8080", "192.168.50.30:80"), Dnat("tcp", "8443", "192.168.50.50:443"),
               Dnat("tcp", "2222", "192.168.50.41:22")});
    ASSERT_OK(Close("dp-tun0"));
  });
  // The stored rows keep the addresses they were added with.
  auto listed = List();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->list.size(), 3u);
  EXPECT_EQ(listed->list[0].lan_dst_ip, "192.168.50.10");
  EXPECT_EQ(listed->list[1].lan_dst_ip, "192.168.50.40");
}

// The data plane's stop calls Close before it ends the context it gave Init: Close itself must
// end the loop, or a loop (and its thread) would outlive the plane's stop.
TEST_F(PortForwardingNetnsTest, CloseJoinsTheAutoAdaptLoopWhileItsContextLives) {
  InNetns([] {
    base::ManualClock clock;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    base::WaitGroup wg;
    // Taken before Init, so that the loop's own thread counts as an extra one if it is still there
    // after Close.
    const base::testing::ProcessCounts before = base::testing::ProcessCounts::Now();
    ASSERT_OK(Init("dp-tun0", ctx, wg, clock));
    ASSERT_TRUE(clock.AwaitTimers(1, std::chrono::seconds(5)));
    ASSERT_OK(Close("dp-tun0"));
    // Had the loop stayed, its share of `wg` would keep this waiting.
    {
      // Waiting on a separate task turns a loop that never ended into a failed expectation after 5
      // s instead of a test that hangs.
      base::Task waiter([&](const base::Context&) { wg.Wait(); });
      EXPECT_TRUE(waiter.WaitFor(std::chrono::seconds(5)));
      EXPECT_TRUE(base::testing::NoSocketOrThreadLeft(before, std::chrono::seconds(1)));
      cancel();  // a loop left running ends, so that the waiter does too
    }
    ASSERT_OK(Close("dp-tun0"));  // nothing left to join
  });
}

// A TCP SYN that enters through dp-tun0 for tunnel port 8080 reaches the LAN device on port 80,
// masqueraded, and the device's SYN-ACK comes back out of dp-tun0 from port 8080.
class PortForwardingTrafficNetnsTest : public cfg::testing::TempStoreTest {
 protected:
  void SetUp() override {
    TempStoreTest::SetUp();
    auto agent = net_.AddNamespace("pf-agent");
    auto device = net_.AddNamespace("pf-device");
    ASSERT_TRUE(agent && device);
    agent_ = *agent;
    device_ = *device;
    // "lan0" becomes a port of the bridge, so the LAN address goes on "br-lan" and packets to the
    // device are routed out through the bridge.
    ASSERT_OK(net_.AddBridge(agent_, "br-lan"));
    ASSERT_OK(net_.AddVeth(agent_, "lan0", device_, "eth0"));
    ASSERT_OK(net_.SetMaster(agent_, "lan0", "br-lan"));
    ASSERT_OK(net_.AddAddress(agent_, "br-lan", "192.168.50.1/24"));
    ASSERT_OK(net_.AddAddress(device_, "eth0", "192.168.50.10/24"));
    for (const auto& [ns, link] :
         {std::pair{agent_, "br-lan"}, {agent_, "lan0"}, {device_, "eth0"}}) {
      ASSERT_OK(net_.LinkUp(ns, link));
    }
    // The setting belongs to the namespace. Without it the kernel would drop the SYN once DNAT has
    // given it a destination that is not local.
    ASSERT_OK(net_.Exec(agent_, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
    // The device is created in the agent's namespace, but its descriptor works from any thread, so
    // the test can later read and write packets without entering that namespace.
    ASSERT_OK(net_.Run(agent_, [&] {
      ASSERT_NO_FATAL_FAILURE(tun::testing::OpenUp("dp-tun0", "10.99.0.1/24", tun_));
    }));
    // A socket stays in the namespace where it was created. Nothing calls accept: the kernel sends
    // the SYN-ACK for a listening socket by itself.
    ASSERT_OK(net_.Run(device_, [&] {
      listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const base::Endpoint at = *base::Endpoint::FromIP("192.168.50.10", 80);
      ASSERT_EQ(::bind(listener_.get(), at.SockAddr(), at.SockLen()), 0) << std::strerror(errno);
      ASSERT_EQ(::listen(listener_.get(), 4), 0) << std::strerror(errno);
    }));
  }

  // Writes a SYN from 10.99.0.2:40000 to 10.99.0.1:`port` into the TUN device.
  void WriteSyn(uint16_t port) {
    // 20 bytes of IPv4 header and 20 of TCP header, with no options or payload; fields not set
    // below stay zero.
    std::array<uint8_t, 40> packet{};
    // Version 4 in the high half, and a header length of five 32-bit words in the low half.
    packet[0] = 0x45;
    // The low byte of the total length; 40 fits in it, so the high byte at index 2 stays zero.
    packet[3] = packet.size();
    packet[8] = 64;  // TTL
    packet[9] = IPPROTO_TCP;
    const uint8_t addresses[] = {10, 99, 0, 2, 10, 99, 0, 1};
    std::memcpy(&packet[12], addresses, sizeof addresses);
    // Ports are in network byte order: 40000 is 0x9c40, so the bytes are 0x9c and 0x40; 8080 gives
    // 0x1f and 0x90.
    packet[20] = 40000 >> 8;
    packet[21] = 40000 & 0xff;
    packet[22] = port >> 8;
    packet[23] = port & 0xff;
    packet[27] = 1;                  // sequence number
    packet[32] = 0x50;               // header of five words
    packet[33] = 0x02;               // SYN
    packet[34] = packet[35] = 0xff;  // window
    // Both checksums come after every other field is set. The TCP one also covers the IP
    // addresses, and the kernel discards a segment whose checksum is wrong.
    forwarding::recomputeIPv4HeaderChecksum(std::span(packet).first(20));
    forwarding::recomputeTransportChecksum(packet, 20, IPPROTO_TCP);
    // One write is one packet, starting directly at the IP header. The kernel treats it as
    // received on dp-tun0, which is what the "-i dp-tun0" jump matches.
    ASSERT_EQ(::write(tun_->Iface.Fd(), packet.data(), packet.size()),
              static_cast<ssize_t>(packet.size()))
        << std::strerror(errno);
  }

  // Ports are in host byte order; `flags` is the raw TCP flags byte.
  struct Segment {
    uint16_t source_port = 0;
    uint16_t destination_port = 0;
    uint8_t flags = 0;
  };
  // The next TCP segment to 10.99.0.2 that the TUN device hands over; nullopt within 5 s.
  std::optional<Segment> NextSegment() {
    for (;;) {
      pollfd p{.fd = tun_->Iface.Fd(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, /*watchdog ms=*/5000) != 1) return std::nullopt;
      uint8_t packet[2048];
      ssize_t n = ::read(tun_->Iface.Fd(), packet, sizeof packet);
      // The length is tested first, so a failed read (-1) or a short packet is skipped before its
      // bytes are looked at.
      if (n < 40 || (packet[0] >> 4) != 4 || packet[9] != IPPROTO_TCP) continue;
      const uint8_t to[] = {10, 99, 0, 2};
      if (std::memcmp(&packet[16], to, sizeof to) != 0) continue;
      // The low half of the first byte counts 32-bit words: 5 gives an offset of 20 bytes to the
      // TCP header.
      const uint8_t* tcp = packet + (packet[0] & 0x0f) * 4;
      return Segment{.source_port = static_cast<uint16_t>(tcp[0] << 8 | tcp[1]),
                     .destination_port = static_cast<uint16_t>(tcp[2] << 8 | tcp[3]),
                     .flags = tcp[13]};
    }
  }

  // Declared first and so destroyed last: the TUN and listener descriptors are closed before the
  // namespaces are torn down.
  base::testing::NetnsFixture net_;
  std::string agent_, device_;
  std::optional<tun::TUN> tun_;
  base::UniqueFd listener_;
};

TEST_F(PortForwardingTrafficNetnsTest, SynOnTunnelPortReachesTheDevice) {
  // Held outside the lambda so that the rules and the loop stay up while the packet travels. Init,
  // Close and the reset each run inside `agent_`, where the chains are.
  std::optional<Running> running;
  ASSERT_OK(net_.Run(agent_, [&] {
    running.emplace();
    ASSERT_OK(running->InitResult());
    ASSERT_OK(Add(Rule("web", "192.168.50.10", "80", "8080", "tcp")));
  }));
  WriteSyn(8080);
  auto answer = NextSegment();
  ASSERT_TRUE(answer.has_value()) << "no answer through dp-tun0";
  // The device answers from port 80; connection tracking reverses both translations on the way
  // back, so the client sees the port it dialled.
  EXPECT_EQ(answer->source_port, 8080);
  EXPECT_EQ(answer->destination_port, 40000);
  // 0x12 is SYN (0x02) plus ACK (0x10). Without the DNAT rule the agent itself would refuse the
  // port with RST and ACK (0x14), also from port 8080; 0x14 & 0x12 is 0x10, so this check tells
  // the two apart.
  EXPECT_EQ(answer->flags & 0x12, 0x12) << "SYN-ACK expected, flags " << int{answer->flags};
  ASSERT_OK(net_.Run(agent_, [&] {
    ASSERT_OK(Close("dp-tun0"));
    running.reset();
  }));
}

}  // namespace
}  // namespace zerla::portforwarding
