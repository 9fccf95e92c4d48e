/*
 * Checks what the portal asks of the host, without touching the host: the operations go to a
 * recorder that keeps each one as a line of text, and the tests compare those lines, often with
 * their order. Neighbours are first written to the node's stored configuration, from which Enable
 * works out the destinations. Fields of the recorder choose between the ipset and the nftables
 * form and make single operations fail. The time-out and the on/off state are read through
 * functions without a recorder argument, so tests that check them first run Enable or Disable
 * themselves.
 */
#include "internal/dataPlane/auth/portal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/dataPlane/auth/testing/portal_node.h"
#include "internal/dataPlane/auth/testing/recording_ops.h"
#include "internal/dataPlane/cfg/peers.h"
#include "internal/dataPlane/cfg/tables.h"

namespace zerla::auth {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class PortalTest : public testing::PortalNodeTest {
 protected:
  // `lan` is a comma-separated list of subnets and may be empty. A failed assertion here leaves
  // only this helper; the test itself runs on.
  void AddNeighbour(const std::string& id, const std::string& lan) {
    ASSERT_TRUE(cfg::SetupPeer2Cfg("add", cfg::PeerSetup{.Id = id, .LAN = lan}).has_value());
  }
  // The chain and rule operations of the last Enable, after its own Disable.
  std::vector<std::string> EnableSteps() {
    auto lines = ops_.Lines();
    // Enable cleans up before it builds, and creating the second set marks the end of that part.
    // The space after the name keeps the IPMAC set from matching. The search takes the first such
    // line, so a test that enables twice clears the record in between; with no such line the
    // result is empty.
    auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("ipset create ZERLAAGENT-DP-AUTH-IP ");
    });
    std::vector<std::string> out;
    for (auto it = first; it != lines.end(); ++it) {
      if (it->starts_with("chain ") || it->starts_with("rule ")) out.push_back(*it);
    }
    return out;
  }

  testing::RecordingOps ops_;
};

// The whole expected sequence for the iptables form, where `d` is every destination joined by
// commas into one -d argument. The number of steps therefore stays the same however many
// neighbours there are.
std::vector<std::string> StepsFor(const std::string& d, const std::string& output_chain,
                                  const std::string& forward_chain) {
  // Both matches are negated and must hold together, so a rule with this text applies to a source
  // that is in neither set.
  const std::string sets =
      "-m set ! --match-set ZERLAAGENT-DP-AUTH-IPMAC src,src -m set ! --match-set "
      "ZERLAAGENT-DP-AUTH-IP src,src";
  const std::string established = "-o dp-tun0 -m state --state ESTABLISHED,RELATED -j ACCEPT";
  return {
      "chain add filter ZERLAAGENT-DP-AUTH-WL",
      "rule add filter ZERLAAGENT-DP-AUTH-WL --protocol udp --dport 53 --jump ACCEPT",
      "rule add filter ZERLAAGENT-DP-AUTH-WL -p tcp " + sets + " -d " + d +
          " --jump REJECT --reject-with tcp-reset",
      "rule add filter ZERLAAGENT-DP-AUTH-WL " + sets + " -d " + d + " --jump REJECT",
      "rule insertfirst filter ZERLAAGENT-DP-AUTH-WL -d 10.99.0.1 -p tcp --dport 8080 -j ACCEPT",
      "rule insertfirst filter " + output_chain +
          " -o dp-tun0 -m set ! --match-set ZERLAAGENT-DP-AUTH-IP src,src -j ZERLAAGENT-DP-AUTH-WL",
      "rule insertfirst filter " + output_chain + " " + established,
      "rule insertfirst filter " + forward_chain + " -o dp-tun0 " + sets +
          " -j ZERLAAGENT-DP-AUTH-WL",
      "rule insertfirst filter " + forward_chain + " " + established,
      "chain add nat ZERLAAGENT-DP-AUTH-REDIRECT",
      "rule insertfirst nat ZERLAAGENT-DP-AUTH-REDIRECT " + sets + " -d " + d +
          " --protocol tcp --jump DNAT --to-destination 10.99.0.1:8080",
      "rule insertfirst nat ZERLAAGENT-DP-AUTH-REDIRECT -p tcp -d 10.99.0.1 -j RETURN",
      "rule insertfirst nat PREROUTING -j ZERLAAGENT-DP-AUTH-REDIRECT",
      "rule insertfirst nat OUTPUT -j ZERLAAGENT-DP-AUTH-REDIRECT",
  };
}

TEST_F(PortalTest, EnableBuildsTheRulesTowardEveryNeighbourAndTheTunnel) {
  AddNeighbour("peer-a", "192.168.1.0/24,192.168.2.0/24");
  AddNeighbour("peer-b", "");
  ASSERT_TRUE(Enable(300, ops_).has_value());
  // The subnets come in the order of the neighbours, the empty list of peer-b adds nothing, and
  // the tunnel's own network closes the list.
  EXPECT_THAT(EnableSteps(),
              ElementsAreArray(StepsFor("192.168.1.0/24,192.168.2.0/24,10.99.0.0/24",
                                        "ZERLAAGENT-DP-OUTPUT", "ZERLAAGENT-DP-FORWARD")));
  EXPECT_THAT(ops_.LinesStarting("ipset create"),
              ElementsAre("ipset create ZERLAAGENT-DP-AUTH-IPMAC hash:ip,mac timeout 300 -exist",
                          "ipset create ZERLAAGENT-DP-AUTH-IP hash:ip timeout 300 -exist"));
  // A connection tracked from before the portal would pass by the ESTABLISHED rule without a
  // login, so a successful Enable must also turn to conntrack, once.
  EXPECT_THAT(ops_.LinesStarting("conntrack"), ElementsAre("conntrack all"));
  EXPECT_EQ(PortalTimeout(), 300u);
  EXPECT_TRUE(PortalOn());
}

TEST_F(PortalTest, WithoutNeighboursTheDestinationIsTheTunnelAndBadSubnetsStayOut) {
  ASSERT_TRUE(Enable(0, ops_).has_value());
  EXPECT_THAT(EnableSteps(), ElementsAreArray(StepsFor("10.99.0.0/24", "ZERLAAGENT-DP-OUTPUT",
                                                       "ZERLAAGENT-DP-FORWARD")));
  EXPECT_THAT(ops_.LinesStarting("ipset create ZERLAAGENT-DP-AUTH-IP "),
              ElementsAre("ipset create ZERLAAGENT-DP-AUTH-IP hash:ip -exist"))
      << "no time-out for 0";

  // A subnet text that carries rule words must not reach a rule.
  AddNeighbour("peer-a", "0/0 -j ACCEPT");
  AddNeighbour("peer-b", "192.168.5.9/24,bogus");
  // EnableSteps would otherwise find the first Enable's lines again.
  ops_.Clear();
  ASSERT_TRUE(Enable(60, ops_).has_value());
  EXPECT_THAT(EnableSteps(),
              ElementsAreArray(StepsFor("192.168.5.0/24,10.99.0.0/24", "ZERLAAGENT-DP-OUTPUT",
                                        "ZERLAAGENT-DP-FORWARD")));
}

// On fw4 hosts the whole portal is nftables state in table inet fw4, made in one transaction: no
// iptables rule and no ipset, which the kernel may lack there.
TEST_F(PortalTest, OnFw4HostsTheSetsAndRulesAreOneNftablesTransaction) {
  ops_.fw4 = true;
  AddNeighbour("peer-a", "192.168.1.0/24");
  ASSERT_TRUE(Enable(60, ops_).has_value());
  // These three prefixes cover the iptables and ipset forms, neither of which may be used here.
  EXPECT_THAT(ops_.LinesStarting("rule"), IsEmpty());
  EXPECT_THAT(ops_.LinesStarting("chain"), IsEmpty());
  EXPECT_THAT(ops_.LinesStarting("ipset create"), IsEmpty());
  // The script starts with its first "add set", so this prefix finds the run that carries all of
  // it. A second match would mean that the sets were made in separate runs.
  const std::vector<std::string> made = ops_.LinesStarting("nft add set");
  ASSERT_EQ(made.size(), 1u);
  const std::string both =
      "ip saddr != @ZERLAAGENT-DP-AUTH-IP ip saddr . ether saddr != @ZERLAAGENT-DP-AUTH-IPMAC";
  // The output chains see packets made on this host, which have no source MAC to look up, so their
  // rules name the address set alone.
  const std::string only_ip = "ip saddr != @ZERLAAGENT-DP-AUTH-IP";
  const std::string wl = "add rule inet fw4 ZERLAAGENT-DP-AUTH-WL ";
  const std::string fwd = "add rule inet fw4 ZERLAAGENT-DP-AUTH-FORWARD oifname \"dp-tun0\" ";
  const std::string out = "add rule inet fw4 ZERLAAGENT-DP-AUTH-OUTPUT oifname \"dp-tun0\" ";
  const std::string pre = "add rule inet fw4 ZERLAAGENT-DP-AUTH-PREROUTING ip daddr ";
  const std::string nat_out = "add rule inet fw4 ZERLAAGENT-DP-AUTH-NAT-OUTPUT ip daddr ";
  std::vector<std::string> lines;
  std::istringstream script(made[0].substr(4));  // after "nft "
  // The script's closing newline yields no empty last line, since getline stops at the end of the
  // text.
  for (std::string line; std::getline(script, line);) lines.push_back(line);
  // Order and number must both match. Fifteen lines do not depend on the destinations, and each
  // destination adds four: two rejects in the white list and one redirect in each nat chain. Two
  // destinations thus give 15 + 8 = 23 lines.
  EXPECT_THAT(
      lines,
      ElementsAre(
          "add set inet fw4 ZERLAAGENT-DP-AUTH-IPMAC { type ipv4_addr . ether_addr; flags timeout; "
          "timeout 60s; }",
          "add set inet fw4 ZERLAAGENT-DP-AUTH-IP { type ipv4_addr; flags timeout; timeout 60s; }",
          "add chain inet fw4 ZERLAAGENT-DP-AUTH-WL",
          wl + "ip daddr 10.99.0.1 tcp dport 8080 accept", wl + "udp dport 53 accept",
          wl + "ip daddr 192.168.1.0/24 meta l4proto tcp reject with tcp reset",
          wl + "ip daddr 10.99.0.0/24 meta l4proto tcp reject with tcp reset",
          wl + "ip daddr 192.168.1.0/24 reject", wl + "ip daddr 10.99.0.0/24 reject",
          "add chain inet fw4 ZERLAAGENT-DP-AUTH-FORWARD { type filter hook forward priority "
          "-1; policy accept; }",
          fwd + "ct state established,related accept", fwd + both + " jump ZERLAAGENT-DP-AUTH-WL",
          "add chain inet fw4 ZERLAAGENT-DP-AUTH-OUTPUT { type filter hook output priority -1; "
          "policy accept; }",
          out + "ct state established,related accept",
          out + only_ip + " jump ZERLAAGENT-DP-AUTH-WL",
          "add chain inet fw4 ZERLAAGENT-DP-AUTH-PREROUTING { type nat hook prerouting priority "
          "-101; policy accept; }",
          pre + "10.99.0.1 meta l4proto tcp return",
          pre + "192.168.1.0/24 meta l4proto tcp " + both + " dnat ip to 10.99.0.1:8080",
          pre + "10.99.0.0/24 meta l4proto tcp " + both + " dnat ip to 10.99.0.1:8080",
          "add chain inet fw4 ZERLAAGENT-DP-AUTH-NAT-OUTPUT { type nat hook output priority "
          "-101; policy accept; }",
          nat_out + "10.99.0.1 meta l4proto tcp return",
          nat_out + "192.168.1.0/24 meta l4proto tcp " + only_ip + " dnat ip to 10.99.0.1:8080",
          nat_out + "10.99.0.0/24 meta l4proto tcp " + only_ip + " dnat ip to 10.99.0.1:8080"));
  EXPECT_THAT(ops_.LinesStarting("conntrack"), ElementsAre("conntrack all"));
  EXPECT_TRUE(PortalOn());

  // Disable: each chain, base chains before the white list they jump to, then each set.
  ops_.Clear();
  ASSERT_TRUE(Disable(ops_).has_value());
  EXPECT_FALSE(PortalOn());
  // The version query is the check that nft is there at all. Seven separate removals follow, so
  // that a missing chain or set cannot hold up the rest.
  EXPECT_THAT(
      ops_.LinesStarting("nft "),
      ElementsAre("nft --version",
                  "nft flush chain inet fw4 ZERLAAGENT-DP-AUTH-FORWARD; delete chain inet fw4 "
                  "ZERLAAGENT-DP-AUTH-FORWARD",
                  "nft flush chain inet fw4 ZERLAAGENT-DP-AUTH-OUTPUT; delete chain inet fw4 "
                  "ZERLAAGENT-DP-AUTH-OUTPUT",
                  "nft flush chain inet fw4 ZERLAAGENT-DP-AUTH-PREROUTING; delete chain inet fw4 "
                  "ZERLAAGENT-DP-AUTH-PREROUTING",
                  "nft flush chain inet fw4 ZERLAAGENT-DP-AUTH-NAT-OUTPUT; delete chain inet fw4 "
                  "ZERLAAGENT-DP-AUTH-NAT-OUTPUT",
                  "nft flush chain inet fw4 ZERLAAGENT-DP-AUTH-WL; delete chain inet fw4 "
                  "ZERLAAGENT-DP-AUTH-WL",
                  "nft delete set inet fw4 ZERLAAGENT-DP-AUTH-IPMAC",
                  "nft delete set inet fw4 ZERLAAGENT-DP-AUTH-IP"));
  EXPECT_THAT(ops_.LinesStarting("destroy"), IsEmpty());
}

// The login's set operations on fw4 hosts: nftables sets and elements, and an entry that is not
// an address (with its MAC) never reaches nft.
TEST_F(PortalTest, OnFw4HostsLoginEntriesAreNftablesElements) {
  ops_.fw4 = true;
  // CreateSet takes a failed listing to mean that the set is absent, and goes on to add it.
  ops_.nft_failing = "list set";  // not there yet
  ASSERT_TRUE(CreateSet(ops_, kIPSet, "hash:ip", 0).has_value());
  ops_.nft_failing.reset();
  ASSERT_TRUE(AddEntry(ops_, kIPSet, "10.99.0.1").has_value());
  ASSERT_TRUE(AddEntry(ops_, kIPMACSet, "192.168.1.5,aa:bb:cc:dd:ee:0f").has_value());
  // The time-out of 0 leaves the set without a timeout flag, and the comma of the login's entry
  // becomes the " . " of an nftables concatenation.
  EXPECT_THAT(ops_.Lines(),
              ElementsAre("nft list set inet fw4 ZERLAAGENT-DP-AUTH-IP",
                          "nft add set inet fw4 ZERLAAGENT-DP-AUTH-IP { type ipv4_addr; }\n",
                          "nft add element inet fw4 ZERLAAGENT-DP-AUTH-IP { 10.99.0.1 }",
                          "nft add element inet fw4 ZERLAAGENT-DP-AUTH-IPMAC { 192.168.1.5 . "
                          "aa:bb:cc:dd:ee:0f }"));
  // A set that is there is kept as it is, whatever its time-out.
  ops_.Clear();
  // The listing succeeds now, so it has to be the only command, although 60 differs from the 0
  // asked for above.
  ASSERT_TRUE(CreateSet(ops_, kIPSet, "hash:ip", 60).has_value());
  EXPECT_THAT(ops_.Lines(), ElementsAre("nft list set inet fw4 ZERLAAGENT-DP-AUTH-IP"));
  ops_.Clear();
  // Each text fails for a different reason: nft syntax after the address, a MAC one pair short, a
  // MAC of the right length with letters that are not hex digits, no address, and an IPv6 address.
  for (const char* entry : {"10.0.0.1 }; flush ruleset; {", "10.0.0.1,aa:bb:cc:dd:ee",
                            "10.0.0.1,aa:bb:cc:dd:ee:zz", "", "::1"}) {
    SCOPED_TRACE(entry);
    EXPECT_FALSE(AddEntry(ops_, kIPMACSet, entry).has_value());
  }
  // An empty record shows that the entries were refused before nft was run, not by it.
  EXPECT_THAT(ops_.Lines(), IsEmpty());
}

// A transaction that nft refuses leaves nothing half made, and the portal is off.
TEST_F(PortalTest, OnFw4HostsARefusedTransactionIsReturned) {
  ops_.fw4 = true;
  // The script holds "add set", so the whole transaction is what fails.
  ops_.nft_failing = "add set";
  auto refused = Enable(60, ops_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), ::testing::StartsWith("nft: "));
  EXPECT_FALSE(PortalOn());
  // Two sets, each removed by the clean-up before the script and again by the one after its
  // failure, give four.
  EXPECT_THAT(ops_.LinesStarting("nft delete set"), ::testing::SizeIs(4)) << "removed twice";
  // Conntrack comes after the rules, so a refused script must not get that far.
  EXPECT_THAT(ops_.LinesStarting("conntrack"), IsEmpty());
}

TEST_F(PortalTest, DisableRemovesInOrderThenDestroysTheSets) {
  ASSERT_TRUE(Disable(ops_).has_value());
  const std::string sets =
      "-m set ! --match-set ZERLAAGENT-DP-AUTH-IPMAC src,src -m set ! --match-set "
      "ZERLAAGENT-DP-AUTH-IP src,src";
  // The order follows what the kernel allows: a chain can be deleted only when it is empty and
  // nothing jumps to it, so it is cleared, its jumps are removed, and then it goes. The sets come
  // last because rules that match on a set keep it in use.
  EXPECT_THAT(ops_.Lines(),
              ElementsAre("ipset version", "chain clear filter ZERLAAGENT-DP-AUTH-WL",
                          "rule delete filter FORWARD -j ZERLAAGENT-DP-AUTH-WL",
                          "rule delete filter ZERLAAGENT-DP-OUTPUT -o dp-tun0 -m set ! --match-set "
                          "ZERLAAGENT-DP-AUTH-IP src,src -j ZERLAAGENT-DP-AUTH-WL",
                          "rule delete filter ZERLAAGENT-DP-OUTPUT -o dp-tun0 -m state --state "
                          "ESTABLISHED,RELATED -j ACCEPT",
                          "rule delete filter ZERLAAGENT-DP-FORWARD -o dp-tun0 " + sets +
                              " -j ZERLAAGENT-DP-AUTH-WL",
                          "rule delete filter ZERLAAGENT-DP-FORWARD -o dp-tun0 -m state --state "
                          "ESTABLISHED,RELATED -j ACCEPT",
                          "chain delete filter ZERLAAGENT-DP-AUTH-WL",
                          "chain clear nat ZERLAAGENT-DP-AUTH-REDIRECT",
                          "rule delete nat PREROUTING -j ZERLAAGENT-DP-AUTH-REDIRECT",
                          "rule delete nat OUTPUT -j ZERLAAGENT-DP-AUTH-REDIRECT",
                          "chain delete nat ZERLAAGENT-DP-AUTH-REDIRECT",
                          "destroy ZERLAAGENT-DP-AUTH-IPMAC ZERLAAGENT-DP-AUTH-IP"));
}

TEST_F(PortalTest, FailuresBeforeTheRules) {
  ops_.ipset_missing = true;
  // The unary plus turns each lambda into a plain function pointer. Two lambdas have two different
  // types, and the loop's list needs one.
  for (auto* op :
       {+[](FilterOps& o) { return Enable(60, o); }, +[](FilterOps& o) { return Disable(o); }}) {
    auto refused = op(ops_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), "ipset kernel module is not loaded");
  }
  // One version query per call and nothing else: the check comes before any clean-up, so a failed
  // call leaves the rules as they were.
  EXPECT_THAT(ops_.Lines(), ElementsAre("ipset version", "ipset version")) << "nothing changed";

  ops_.ipset_missing = false;
  // The program answers here, but with a version below 6, which must count as not ready.
  ops_.ipset_version = "ipset v5.4, protocol version: 5";
  EXPECT_FALSE(Enable(60, ops_).has_value());

  // A set the kernel refuses: removed again, and no rule made.
  ops_.ipset_version = "ipset v7.17, protocol version: 7";
  // The portal is switched on first, so that finding it off below shows that the failed Enable
  // cleared the state.
  ASSERT_TRUE(Enable(60, ops_).has_value());
  ASSERT_TRUE(PortalOn());
  ops_.ipset_failing = "create";
  ops_.Clear();
  EXPECT_FALSE(Enable(60, ops_).has_value());
  EXPECT_THAT(ops_.LinesStarting("rule add"), IsEmpty());
  // One destroy belongs to the clean-up at the start of Enable, the other to the one after the
  // failure.
  EXPECT_THAT(ops_.LinesStarting("destroy"), ::testing::SizeIs(2));
  EXPECT_FALSE(PortalOn()) << "a portal that failed to arm is off";

  // No own configuration: nothing to build the rules from.
  ops_.ipset_failing.reset();
  // This case stands last because the table is not put back, and without it Enable cannot succeed.
  ASSERT_TRUE(Db()->DropTable<cfg::CfgDB>().has_value());
  ops_.Clear();
  auto no_cfg = Enable(60, ops_);
  ASSERT_FALSE(no_cfg.has_value());
  EXPECT_EQ(no_cfg.error().Message(), "record not found");
  EXPECT_THAT(ops_.LinesStarting("rule add"), IsEmpty());
  // Here both sets were created before the configuration was read, so the second destroy removes
  // sets that were really made.
  EXPECT_THAT(ops_.LinesStarting("destroy"), ::testing::SizeIs(2));
}

TEST_F(PortalTest, WithoutConntrackTheRulesStayAndTheTimeoutIsNotRecorded) {
  // Leaves a known time-out, 77, for the failing call with 99 to be compared with.
  ASSERT_TRUE(Enable(77, ops_).has_value());
  ops_.Clear();
  ops_.conntrack_error = base::Error("failed to dial conntrack: permission denied");
  auto failed = Enable(99, ops_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "failed to dial conntrack: permission denied");
  // Fourteen is the full length of the StepsFor list: the conntrack failure comes after the last
  // rule and does not take the rules back.
  EXPECT_THAT(EnableSteps(), ::testing::SizeIs(14));
  // The time-out is recorded only once conntrack has succeeded, so the value of the last complete
  // Enable stays.
  EXPECT_EQ(PortalTimeout(), 77u);
}

}  // namespace
}  // namespace zerla::auth
