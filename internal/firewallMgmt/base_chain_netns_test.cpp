/*
 * Runs AddRulesToTables and RemoveRulesFromTables inside network namespaces and compares the rules
 * that the host's tools print afterwards. The parameterised tests go through InNetns, which first
 * prepares the back-end under test, because the code under test picks nftables or iptables by
 * looking at the host. HostView then supplies the expected text in that back-end's own notation,
 * so one test body serves both. The last test stands apart: it puts a recording script in front of
 * iptables to show that the nftables path leaves it alone.
 */
#include "internal/firewallMgmt/base_chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/testing/assert_ok.h"
#include "base/testing/netns.h"
#include "base/testing/temp_dir.h"
#include "internal/firewallMgmt/testing/host_filter.h"

namespace zerla::firewallMgmt {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace zerla::firewallMgmt::testing;

configModel::ConfigOutput Ports(std::string http, std::string https, std::string control,
                                std::string data) {
  return {.MgmtPortHttp = std::move(http),
          .MgmtPortHttps = std::move(https),
          .ControlPlaneTunPort = std::move(control),
          .DataPlaneTunPort = std::move(data)};
}

enum class Backend { kNftables, kIptables };

// One back-end's view of the host: how to make it the one in use, and the agent chain's and
// the input chain's rules as its tools print them.
struct HostView {
  Backend backend;
  // Creating fw4 is what selects nftables. The iptables case needs no setup, since a new namespace
  // has no such table.
  void Prepare() const {
    if (backend == Backend::kNftables) MakeFw4();
  }
  std::vector<std::string> Chain() const {
    return backend == Backend::kNftables ? NftRules("ZERLAAGENT") : IptablesRules("ZERLAAGENT");
  }
  std::vector<std::string> Input() const {
    return backend == Backend::kNftables ? NftRules("input") : IptablesRules("INPUT");
  }
  // Someone else's rule in the input chain, so that "the jump first" means something.
  void AddForeignInputRule() const {
    if (backend == Backend::kNftables) {
      Nft({"add rule inet fw4 input iifname \"eth9\" drop"});
    } else {
      Iptables({"-A", "INPUT", "-i", "eth9", "-j", "DROP"});
    }
  }
  // The expected chain for these ports, in order.
  std::vector<std::string> Expected(const std::vector<std::string>& management,
                                    const std::vector<std::string>& tunnels) const {
    // The wanted order is connection state, loopback, management ports, tunnel ports, fixed ports.
    // For management 80 and 443 and tunnels 4000 and 5000 that makes 2 + 2 + 4 + 3 = 11 rules.
    const bool nft = backend == Backend::kNftables;
    std::vector<std::string> rules;
    rules.push_back(nft ? "ct state established,related accept"
                        : "-A ZERLAAGENT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT");
    rules.push_back(nft ? "iifname \"lo\" accept" : "-A ZERLAAGENT -i lo -j ACCEPT");
    // iptables prints the protocol's match module also where the rule did not name it.
    auto port = [&](std::string_view protocol, std::string_view number) {
      if (nft) return fmt::format("{} dport {} accept", protocol, number);
      return fmt::format("-A ZERLAAGENT -p {0} -m {0} --dport {1} -j ACCEPT", protocol, number);
    };
    for (const auto& p : management) rules.push_back(port("tcp", p));
    // Each tunnel port gives two neighbouring rules, tcp first, as the production loop adds them.
    for (const auto& p : tunnels) {
      rules.push_back(port("tcp", p));
      rules.push_back(port("udp", p));
    }
    rules.push_back(port("tcp", "9131"));
    rules.push_back(port("udp", "9998"));
    rules.push_back(port("udp", "5353"));
    return rules;
  }
  // What a call stopped at a port leaves behind: the rules before that port's. The iptables
  // path adds the connection-state and loopback rules after the port rules, so not those.
  std::vector<std::string> Before(const std::vector<std::string>& management,
                                  const std::vector<std::string>& tunnels) const {
    // For management 80 and 443 and tunnel 4000, Expected gives 9 rules. Without the three fixed
    // ports 6 remain, and on iptables dropping the first two as well leaves 4.
    std::vector<std::string> rules = Expected(management, tunnels);
    rules.resize(rules.size() - 3);  // the fixed service ports
    if (backend == Backend::kIptables) rules.erase(rules.begin(), rules.begin() + 2);
    return rules;
  }
  std::string Jump() const {
    return backend == Backend::kNftables ? "jump ZERLAAGENT" : "-A INPUT -j ZERLAAGENT";
  }
};

// Each test runs once per back-end, with its own engine, so tracked rules do not carry over from
// one test to the next.
class BaseChainNetnsTest : public ::testing::TestWithParam<Backend> {
 protected:
  void InNetns(const std::function<void()>& body) {
    auto ns = netns_.AddNamespace("basechain");
    ASSERT_TRUE(ns.has_value()) << ns.error().Message();
    // A failed ASSERT inside the body leaves only that lambda. The failure is still recorded, but
    // code after InNetns would go on.
    auto ran = netns_.Run(*ns, [&] {
      host_.Prepare();
      body();
    });
    ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  }

  HostView host_{GetParam()};
  RuleEngine engine_;
  base::testing::NetnsFixture netns_;
};

TEST_P(BaseChainNetnsTest, InstallsTheChainInOrderWithTheJumpFirstAndIsIdempotent) {
  InNetns([&] {
    // The foreign rule is in place before the agent's jump, so a jump that was appended instead of
    // inserted would show up at index 1.
    host_.AddForeignInputRule();
    const auto runtime = Ports("80", "443", "4000", "5000");
    ASSERT_OK(AddRulesToTables(engine_, runtime));
    const auto expected = host_.Expected({"80", "443"}, {"4000", "5000"});
    EXPECT_THAT(host_.Chain(), ElementsAreArray(expected));
    // This has to be an ASSERT, because the next line indexes the list.
    ASSERT_EQ(host_.Input().size(), 2u);
    EXPECT_EQ(host_.Input()[0], host_.Jump());

    // The second call must neither repeat a chain rule nor add another jump beside the foreign
    // rule.
    ASSERT_OK(AddRulesToTables(engine_, runtime));
    EXPECT_THAT(host_.Chain(), ElementsAreArray(expected));
    EXPECT_EQ(host_.Input().size(), 2u);
  });
}

TEST_P(BaseChainNetnsTest, PortsThatAreOffOrNotDrawnGetNoRule) {
  InNetns([&] {
    ASSERT_OK(AddRulesToTables(engine_, Ports("80", "none", "4000", "0")));
    EXPECT_THAT(host_.Chain(), ElementsAreArray(host_.Expected({"80"}, {"4000"})));
    EXPECT_THAT(host_.Input(), ElementsAre(host_.Jump()));

    // Adding never takes a rule away, so without this removal the rule for port 80 would still be
    // in the chain below.
    ASSERT_OK(RemoveRulesFromTables(engine_));
    ASSERT_OK(AddRulesToTables(engine_, Ports("", "0", "4000", "5000")));
    EXPECT_THAT(host_.Chain(), ElementsAreArray(host_.Expected({}, {"4000", "5000"})));
  });
}

TEST_P(BaseChainNetnsTest, ReinstallWithNewPortLeavesNoRuleForTheOldOne) {
  InNetns([&] {
    ASSERT_OK(AddRulesToTables(engine_, Ports("80", "443", "4000", "5000")));
    ASSERT_OK(RemoveRulesFromTables(engine_));
    EXPECT_THAT(host_.Chain(), IsEmpty());
    EXPECT_THAT(host_.Input(), IsEmpty());
    {
      // The tracking tables are read under the engine's read lock, and the block releases it
      // before the engine is used again. All four tables must be empty, whichever back-end ran.
      auto lock = engine_.ReadLock();
      EXPECT_TRUE(engine_.Tables().iptables_rules.empty());
      EXPECT_TRUE(engine_.Tables().iptables_chains.empty());
      EXPECT_TRUE(engine_.Tables().nftables_rules.empty());
      EXPECT_TRUE(engine_.Tables().nftables_chains.empty());
    }
    ASSERT_OK(AddRulesToTables(engine_, Ports("8080", "443", "4000", "5000")));
    EXPECT_THAT(host_.Chain(), ElementsAreArray(host_.Expected({"8080", "443"}, {"4000", "5000"})));
  });
}

TEST_P(BaseChainNetnsTest, StoppingFailureLeavesTheChainUnlinked) {
  InNetns([&] {
    // The control-plane text is refused, so the call stops after the management ports and before
    // the jump, which is added last.
    auto added = AddRulesToTables(engine_, Ports("80", "443", "40x0", "5000"));
    ASSERT_FALSE(added.has_value());
    EXPECT_THAT(added.error().Message(),
                HasSubstr("failed to add rule for port 40x0 protocol tcp: "));
    EXPECT_THAT(host_.Input(), IsEmpty());
    // nftables already holds connection state, loopback, 80 and 443. iptables holds only 80 and
    // 443, as it inserts the other two after the port rules.
    EXPECT_EQ(host_.Chain().size(), GetParam() == Backend::kNftables ? 4u : 2u);
  });
}

TEST_P(BaseChainNetnsTest, PortTextsThatAreNotOnePortGetNoRuleAndNoJump) {
  struct Case {
    const char* name;
    configModel::ConfigOutput runtime;
    const char* error;
    // The ports whose rules are already in the chain when the call stops.
    std::vector<std::string> management_before, tunnels_before;
  };
  // The messages name tcp because it is tried first for a tunnel port. In the last case the same
  // text "none" is skipped as the HTTPS port but refused as the control-plane port.
  const Case cases[] = {
      {"a range as the HTTP port",
       Ports("1:65535", "443", "4000", "5000"),
       "failed to add rule for port 1:65535: invalid http_port \"1:65535\"",
       {},
       {}},
      {"words after the data-plane port",
       Ports("80", "443", "4000", "80 -m multiport --dports 1:65535"),
       "failed to add rule for port 80 -m multiport --dports 1:65535 protocol tcp: invalid "
       "dataplane_port",
       {"80", "443"},
       {"4000"}},
      {"none as a tunnel port",
       Ports("80", "none", "none", "5000"),
       "failed to add rule for port none protocol tcp: invalid controlplane_port \"none\"",
       {"80"},
       {}},
  };
  // All cases share one namespace and one engine, so each must clear its partial chain before the
  // next one starts.
  InNetns([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto added = AddRulesToTables(engine_, c.runtime);
      ASSERT_FALSE(added.has_value());
      EXPECT_THAT(added.error().Message(), HasSubstr(c.error));
      EXPECT_THAT(host_.Input(), IsEmpty());
      EXPECT_THAT(host_.Chain(),
                  ElementsAreArray(host_.Before(c.management_before, c.tunnels_before)));
      (void)RemoveRulesFromTables(engine_);  // the jump it also removes is not there
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Backends, BaseChainNetnsTest,
                         ::testing::Values(Backend::kNftables, Backend::kIptables),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores; without
                           // this function the runs would be numbered.
                           return info.param == Backend::kNftables ? "Nftables" : "Iptables";
                         });

// On a host with fw4 neither operation may run iptables: a recording stand-in leads PATH.
TEST(BaseChainNftablesNetnsTest, RunsNoIptablesCommand) {
  base::testing::TempDir dir;
  const std::filesystem::path record = std::filesystem::path(dir.Path()) / "iptables-calls";
  const std::filesystem::path stand_in = std::filesystem::path(dir.Path()) / "iptables";
  {
    // The inner scope closes the file before anything can run it: that flushes the text, and Linux
    // refuses to execute a file still open for writing.
    std::ofstream script(stand_in);
    // The redirection creates the record on the first call, and the exit status 1 makes that call
    // fail as well.
    script << "#!/bin/sh\necho \"$@\" >> '" << record.string() << "'\nexit 1\n";
  }
  std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
  // Copied into a string, since the setenv below may invalidate the pointer that getenv returned.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.Path() + ":" + old_path).c_str(), 1);

  base::testing::NetnsFixture netns;
  auto ns = netns.AddNamespace("fw4-only");
  ASSERT_TRUE(ns.has_value()) << ns.error().Message();
  RuleEngine engine;
  auto ran = netns.Run(*ns, [&] {
    // With fw4 present, both operations must take the nftables path.
    MakeFw4();
    ASSERT_OK(AddRulesToTables(engine, Ports("80", "443", "4000", "5000")));
    ASSERT_OK(RemoveRulesFromTables(engine));
  });
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  EXPECT_FALSE(std::filesystem::exists(record));
}

}  // namespace
}  // namespace zerla::firewallMgmt
