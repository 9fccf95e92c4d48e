/*
 * Runs the iptables and nft commands in fresh network namespaces and compares the rules they print
 * with the exact lists the forwarding chains should hold. Each test installs with
 * AddRulesToTables, checks the rules, removes them with RemoveRulesFromTables and checks what is
 * left. Two tests first plant foreign rules and take a snapshot of the tables, so that removal has
 * to give back the host's own state. The fixture's rule engine carries the record of installed
 * rules from the install call to the removal call.
 */
#include "internal/dataPlane/forwarding/chains.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/netlink/testing/netns_thread.h"
#include "base/testing/assert_ok.h"
#include "base/testing/command.h"
#include "internal/firewallMgmt/testing/host_filter.h"
#include "internal/logger/testing/scoped_capture.h"

namespace zerla::forwarding {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace zerla::firewallMgmt::testing;

// Both are written as network addresses, without host bits, so the rules are expected back with
// the same text.
const std::vector<std::string> kLan = {"192.168.1.0/24", "192.168.2.0/24"};

// Every line iptables prints for the tables the chains touch, and the fw4 table when there is
// one. (The rest of the nftables rule set holds iptables' own tables, whose base chains stay
// once iptables has touched them.)
std::string HostFilter() {
  std::string all;
  for (const char* table : {"filter", "mangle", "nat"}) {
    // The -S form prints policies, chains and rules but no packet counters, so two snapshots are
    // equal when the rules are, whatever traffic passed in between.
    auto out = base::testing::RunCommand({"iptables", "-t", table, "-S"});
    // An EXPECT, because the ASSERT macros return nothing and cannot be used in a function that
    // returns a string.
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    all += out.value_or("");
  }
  // A failing nft command means there is no fw4 table and adds nothing, so a table that appears or
  // vanishes between two snapshots makes them differ.
  if (auto fw4 = base::testing::RunCommand({"nft", "list", "table", "inet", "fw4"})) all += *fw4;
  return all;
}

// Someone else's rule in each host chain we jump from, so that "the jump first" means
// something.
void AddForeignRules(bool fw4) {
  // Only the filter rules move to nftables with fw4. The mangle and nat rules below go through
  // iptables in both cases, which is where ExpectMangleAndNat looks for them.
  if (fw4) {
    for (const char* chain : {"input", "output", "forward"}) {
      Nft({fmt::format("add rule inet fw4 {} ip saddr 192.0.2.9 drop", chain)});
    }
  } else {
    for (const char* chain : {"INPUT", "OUTPUT", "FORWARD"}) {
      Iptables({"-A", chain, "-s", "192.0.2.9/32", "-j", "DROP"});
    }
  }
  for (const char* chain : {"FORWARD", "OUTPUT"}) {
    Iptables({"-t", "mangle", "-A", chain, "-s", "192.0.2.9/32", "-j", "DROP"});
  }
  Iptables({"-t", "nat", "-A", "POSTROUTING", "-s", "192.0.2.9/32", "-j", "MASQUERADE"});
}

// Adds the two chains that AddForeignRules needs besides input. Call it first: adding a rule to a
// chain that does not exist fails.
void MakeFw4WithAllBaseChains() {
  MakeFw4();
  Nft({"add chain inet fw4 output { type filter hook output priority 0 ; }"});
  Nft({"add chain inet fw4 forward { type filter hook forward priority 0 ; }"});
}

// Expects AddForeignRules to have run and dp-tun0 to be the device. The lists are exact, so a
// missing, doubled or misplaced rule fails.
void ExpectMangleAndNat(const std::vector<std::string>& masquerade_rules) {
  // The order matters: TCPMSS and MARK let a packet go on to the next rule, ACCEPT ends its walk
  // through the table. A packet coming in from dp-tun0 gets the mark in the second rule and is
  // accepted by it in the third.
  EXPECT_THAT(
      IptablesRules("mangle", "ZERLAAGENT-DP-FORWARD"),
      ElementsAre("-A ZERLAAGENT-DP-FORWARD -o dp-tun0 -p tcp -m tcp --tcp-flags SYN,RST SYN -j "
                  "TCPMSS --clamp-mss-to-pmtu",
                  "-A ZERLAAGENT-DP-FORWARD -i dp-tun0 -j MARK --set-xmark 0x2712/0xffffffff",
                  "-A ZERLAAGENT-DP-FORWARD -m mark --mark 0x2712 -j ACCEPT"));
  EXPECT_THAT(IptablesRules("mangle", "ZERLAAGENT-DP-OUTPUT"),
              ElementsAre("-A ZERLAAGENT-DP-OUTPUT -o dp-tun0 -p tcp -m tcp --tcp-flags SYN,RST "
                          "SYN -j TCPMSS --clamp-mss-to-pmtu"));
  EXPECT_THAT(
      IptablesRules("mangle", "FORWARD"),
      ElementsAre("-A FORWARD -j ZERLAAGENT-DP-FORWARD", "-A FORWARD -s 192.0.2.9/32 -j DROP"));
  EXPECT_THAT(IptablesRules("mangle", "OUTPUT"), ElementsAre("-A OUTPUT -j ZERLAAGENT-DP-OUTPUT",
                                                             "-A OUTPUT -s 192.0.2.9/32 -j DROP"));
  EXPECT_EQ(IptablesRules("nat", "ZERLAAGENT-DP-MASQ-OUT"), masquerade_rules);
  EXPECT_THAT(IptablesRules("nat", "POSTROUTING"),
              ElementsAre("-A POSTROUTING -j ZERLAAGENT-DP-MASQ-OUT",
                          "-A POSTROUTING -s 192.0.2.9/32 -j MASQUERADE"));
}

// The first two rules cover LAN traffic leaving through the tunnel. The third matches the mark set
// in the mangle table, so traffic that came in from the tunnel is masqueraded whichever device it
// leaves by; it is expected only with source NAT enabled.
const std::vector<std::string> kLanMasquerade = {
    "-A ZERLAAGENT-DP-MASQ-OUT -s 192.168.1.0/24 -o dp-tun0 -j MASQUERADE",
    "-A ZERLAAGENT-DP-MASQ-OUT -s 192.168.2.0/24 -o dp-tun0 -j MASQUERADE",
    "-A ZERLAAGENT-DP-MASQ-OUT -m mark --mark 0x2712 -j MASQUERADE"};

class ChainsNetnsTest : public ::testing::Test {
 protected:
  // A failed ASSERT inside the body leaves only the body, so a test's code after InNetns still
  // runs.
  void InNetns(const std::function<void()>& body) {
    auto ran = netlink::testing::RunInFreshNetns(body);
    ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  }
  // GoogleTest builds a new fixture for each test, so no record of rules passes from one test to
  // another.
  firewallMgmt::RuleEngine engine_;
};

TEST_F(ChainsNetnsTest, IptablesPathInstallsEveryRuleInOrderOnceAndRemovesThemAll) {
  InNetns([&] {
    AddForeignRules(/*fw4=*/false);
    // Taken after the foreign rules went in, so the final comparison also proves that removal left
    // them alone.
    const std::string before = HostFilter();
    // The second round repeats the same call over the installed rules; since the lists are exact,
    // a rule added twice would show.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first installation" : "second installation");
      ASSERT_OK(AddRulesToTables(engine_, "dp-tun0", kLan, /*snat_enabled=*/true));
      EXPECT_THAT(IptablesRules("ZERLAAGENT-DP-INPUT"),
                  ElementsAre("-A ZERLAAGENT-DP-INPUT -i dp-tun0 -j ACCEPT"));
      EXPECT_THAT(IptablesRules("ZERLAAGENT-DP-OUTPUT"),
                  ElementsAre("-A ZERLAAGENT-DP-OUTPUT -o dp-tun0 -j ACCEPT"));
      EXPECT_THAT(IptablesRules("ZERLAAGENT-DP-FORWARD"),
                  ElementsAre("-A ZERLAAGENT-DP-FORWARD -i dp-tun0 -j ACCEPT",
                              "-A ZERLAAGENT-DP-FORWARD -o dp-tun0 -j ACCEPT"));
      // The DROP rule was there first, so the jump can only stand before it if it was inserted at
      // the head and not appended.
      for (const char* chain : {"INPUT", "OUTPUT", "FORWARD"}) {
        EXPECT_THAT(IptablesRules(chain),
                    ElementsAre(fmt::format("-A {0} -j ZERLAAGENT-DP-{0}", chain),
                                fmt::format("-A {} -s 192.0.2.9/32 -j DROP", chain)));
      }
      ExpectMangleAndNat(kLanMasquerade);
    }

    ASSERT_OK(RemoveRulesFromTables(engine_, "dp-tun0", kLan, /*snat_enabled=*/true));
    EXPECT_EQ(HostFilter(), before);
    // The engine's tables are read under its lock. Its record must be empty as well as the host's
    // tables.
    auto lock = engine_.ReadLock();
    EXPECT_TRUE(engine_.Tables().iptables_rules.empty());
    EXPECT_TRUE(engine_.Tables().iptables_chains.empty());
  });
}

TEST_F(ChainsNetnsTest, Fw4PathPutsTheAcceptChainsIntoNftables) {
  InNetns([&] {
    MakeFw4WithAllBaseChains();
    AddForeignRules(/*fw4=*/true);
    const std::string before = HostFilter();
    ASSERT_OK(AddRulesToTables(engine_, "dp-tun0", kLan, /*snat_enabled=*/true));
    EXPECT_THAT(NftRules("ZERLAAGENT-DP-INPUT"), ElementsAre("iifname \"dp-tun0\" accept"));
    EXPECT_THAT(NftRules("ZERLAAGENT-DP-OUTPUT"), ElementsAre("oifname \"dp-tun0\" accept"));
    EXPECT_THAT(NftRules("ZERLAAGENT-DP-FORWARD"),
                ElementsAre("iifname \"dp-tun0\" accept", "oifname \"dp-tun0\" accept"));
    // Each pair holds the host's lower-case chain and the suffix of the chain it must jump to,
    // ahead of the foreign rule.
    for (const auto& [host, ours] :
         {std::pair{"input", "INPUT"}, {"output", "OUTPUT"}, {"forward", "FORWARD"}}) {
      EXPECT_THAT(NftRules(host), ElementsAre(fmt::format("jump ZERLAAGENT-DP-{}", ours),
                                              "ip saddr 192.0.2.9 drop"));
    }
    for (const char* chain : {"ZERLAAGENT-DP-INPUT", "ZERLAAGENT-DP-OUTPUT"}) {
      EXPECT_THAT(IptablesRules(chain), IsEmpty()) << "filter table untouched";
    }
    // Clamping, marking and masquerading stay in iptables even when fw4 holds the accept rules.
    ExpectMangleAndNat(kLanMasquerade);

    ASSERT_OK(RemoveRulesFromTables(engine_, "dp-tun0", kLan, /*snat_enabled=*/true));
    EXPECT_EQ(HostFilter(), before);
  });
}

// The entries come from stored settings and local events: one that is not an IPv4 network
// gets no rule of its own words; one that changed since installation keeps its old rule.
TEST_F(ChainsNetnsTest, MasqueradeEntriesAreNetworksAndRemovalUsesTheCurrentOnes) {
  // Held in an optional so that the capture can be ended before the log checks run.
  std::optional<logger::testing::ScopedCapture> logs(std::in_place, logger::Level::kInfo);
  InNetns([&] {
    const std::vector<std::string> entries = {"0/0 -j ACCEPT", "192.168.1.7/24", "2001:db8::/64",
                                              "10.0.0.0/8"};
    ASSERT_OK(AddRulesToTables(engine_, "dp-tun0", entries, /*snat_enabled=*/false));
    EXPECT_THAT(IptablesRules("nat", "ZERLAAGENT-DP-MASQ-OUT"),
                ElementsAre("-A ZERLAAGENT-DP-MASQ-OUT -s 192.168.1.0/24 -o dp-tun0 -j MASQUERADE",
                            "-A ZERLAAGENT-DP-MASQ-OUT -s 10.0.0.0/8 -o dp-tun0 -j MASQUERADE"));
    EXPECT_THAT(IptablesRules("filter", "INPUT"), ElementsAre("-A INPUT -j ZERLAAGENT-DP-INPUT"));

    const std::vector<std::string> now = {"10.0.0.0/8"};
    ASSERT_OK(RemoveRulesFromTables(engine_, "dp-tun0", now, /*snat_enabled=*/false));
    EXPECT_THAT(
        IptablesRules("nat", "ZERLAAGENT-DP-MASQ-OUT"),
        ElementsAre("-A ZERLAAGENT-DP-MASQ-OUT -s 192.168.1.0/24 -o dp-tun0 -j MASQUERADE"));
    // The jump is gone, so no packet reaches the rule that stayed behind.
    EXPECT_THAT(IptablesRules("nat", "POSTROUTING"), IsEmpty());
    EXPECT_THAT(IptablesRules("mangle", "ZERLAAGENT-DP-FORWARD"), IsEmpty());
    EXPECT_THAT(IptablesRules("ZERLAAGENT-DP-FORWARD"), IsEmpty());

    // An empty LAN without source NAT gets an empty masquerade chain.
    ASSERT_OK(AddRulesToTables(engine_, "dp-tun1", {}, /*snat_enabled=*/false));
    // The rule for dp-tun0 is still in the chain; the new device name tells this installation
    // apart from it.
    EXPECT_THAT(HostFilter(), Not(HasSubstr("-o dp-tun1 -j MASQUERADE")));
  });
  // Copied out first, because the reset destroys the capture.
  const std::string logged = logs->Text();
  logs.reset();
  EXPECT_THAT(logged, HasSubstr("skipping masquerade subnet \"0/0 -j ACCEPT\""));
  EXPECT_THAT(logged, HasSubstr("skipping masquerade subnet \"2001:db8::/64\""));
  EXPECT_THAT(logged, HasSubstr("fn=add_rules_to_tables"));
  // The bad entries are turned away before a rule is tried, so no failed attempt is logged.
  EXPECT_THAT(logged, Not(HasSubstr("failed to add rule")));
}

}  // namespace
}  // namespace zerla::forwarding
