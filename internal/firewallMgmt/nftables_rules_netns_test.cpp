/*
 * Runs the rule engine and the planning functions against a real kernel, each test in a fresh
 * network namespace, so the host's own ruleset stays out of it. The nft program builds the
 * starting state and, through its JSON listing, gives a reading of the result that does not depend
 * on the code under test. Most steps are checked on two sides: what the kernel holds and what the
 * engine's tracking tables record. The two may differ on purpose, since a commit the kernel
 * refuses leaves a record without a rule.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/netfilter.h>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/netlink/testing/netns_thread.h"
#include "base/testing/assert_ok.h"
#include "internal/firewallMgmt/nft_translate.h"
#include "internal/firewallMgmt/nftables_rules.h"
#include "internal/firewallMgmt/rule_engine.h"
#include "internal/util/run_cmd.h"

namespace zerla::firewallMgmt {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A result with a value only says that nft ran; the exit status says whether it took the command.
// A failed ASSERT leaves this helper but not the calling test, which goes on with the failure
// recorded.
void Nft(std::vector<std::string> args) {
  auto out = util::RunCmd("nft", args, base::seconds(30));
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  ASSERT_EQ(out->exit_status, 0) << out->output;
}

// The table "fw4" of family inet with the base chain "input", as the host firewall has it.
void MakeFw4() {
  Nft({"add", "table", "inet", "fw4"});
  // nft joins its arguments into one command, so a single string works like separate words. The
  // table has to exist before its chain.
  Nft({"add chain inet fw4 input { type filter hook input priority 0 ; }"});
}

// The rules of one chain of inet fw4 as `nft -j list ruleset` shows them: each rule's
// expressions in nft's own JSON form.
std::vector<nlohmann::json> RulesOf(const std::string& chain) {
  auto out = util::RunCmd("nft", {"-j", "list", "ruleset"}, base::seconds(30));
  // EXPECT and a separate return, because ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(out.has_value() && out->exit_status == 0);
  if (!out || out->exit_status != 0) return {};
  std::vector<nlohmann::json> rules;
  const nlohmann::json ruleset = nlohmann::json::parse(out->output);
  for (const auto& item : ruleset.at("nftables")) {
    // The listing mixes rules with tables, chains and a header entry. Rules come in the order of
    // the chain, which the tests rely on when they check positions.
    if (!item.contains("rule")) continue;
    const auto& rule = item.at("rule");
    if (rule.at("family") == "inet" && rule.at("table") == "fw4" && rule.at("chain") == chain) {
      rules.push_back(rule.at("expr"));
    }
  }
  return rules;
}

bool ChainOnHost(const std::string& chain) {
  auto out = util::RunCmd("nft", {"-j", "list", "chains"}, base::seconds(30));
  EXPECT_TRUE(out.has_value() && out->exit_status == 0);
  if (!out || out->exit_status != 0) return false;
  const nlohmann::json ruleset = nlohmann::json::parse(out->output);
  for (const auto& item : ruleset.at("nftables")) {
    // The check for "chain" comes first because reading an absent key of a constant JSON object
    // with [] is not allowed. The family is not compared, so a chain of this name in any table
    // named fw4 counts.
    if (item.contains("chain") && item["chain"]["table"] == "fw4" &&
        item["chain"]["name"] == chain) {
      return true;
    }
  }
  return false;
}

// Returns a copy, so the caller can examine the record after the lock is released. The key is
// family, table, chain and the rule text exactly as given, joined by colons.
std::optional<NftablesRuleRecord> TrackedRule(const RuleEngine& engine, const std::string& key) {
  auto lock = engine.ReadLock();
  auto it = engine.Tables().nftables_rules.find(key);
  if (it == engine.Tables().nftables_rules.end()) return std::nullopt;
  return it->second;
}

bool TrackedChain(const RuleEngine& engine, const std::string& key) {
  auto lock = engine.ReadLock();
  return engine.Tables().nftables_chains.contains(key);
}

// An ASSERT inside the body ends only the body; the one here reports that the body could not be
// run in its namespace.
void InNetns(const std::function<void()>& body) {
  auto ran = netlink::testing::RunInFreshNetns(body);
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
}

// Compared with the whole expression list of a rule, so an additional expression, such as a
// counter, makes the comparison fail. The order of keys inside an object does not matter.
const nlohmann::json kIifLo = nlohmann::json::parse(R"([
  {"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "lo"}},
  {"accept": null}])");
// nft shows the protocol test and the port payload together as "tcp dport".
const nlohmann::json kTcpPort = nlohmann::json::parse(R"([
  {"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}},
             "right": 9131}},
  {"accept": null}])");

TEST(NftablesNetnsTest, CheckFW4SupportSeesTheTable) {
  InNetns([] {
    EXPECT_FALSE(CheckFW4Support());
    // Family ip on purpose: the name decides, not the family.
    Nft({"add", "table", "ip", "fw4"});
    EXPECT_TRUE(CheckFW4Support());
  });
}

TEST(NftablesNetnsTest, ChainActionsAreIdempotentAndTracked) {
  InNetns([] {
    MakeFw4();
    RuleEngine engine;
    ASSERT_OK(engine.NftablesChain("add", "inet", "fw4", "ZERLAAGENT"));
    // The second "add" finds the chain and commits an empty batch, which must succeed as well.
    ASSERT_OK(engine.NftablesChain("add", "inet", "fw4", "ZERLAAGENT"));
    EXPECT_TRUE(ChainOnHost("ZERLAAGENT"));
    EXPECT_TRUE(TrackedChain(engine, "inet:fw4:ZERLAAGENT"));

    ASSERT_OK(engine.NftablesRule("add", "inet", "fw4", "ZERLAAGENT", "-i lo -j ACCEPT"));
    // The same text in a second chain shows that clearing one chain forgets only that chain's
    // records.
    ASSERT_OK(engine.NftablesRule("add", "inet", "fw4", "input", "-i lo -j ACCEPT"));
    ASSERT_OK(engine.NftablesChain("clear", "inet", "fw4", "ZERLAAGENT"));
    EXPECT_THAT(RulesOf("ZERLAAGENT"), IsEmpty());
    EXPECT_FALSE(TrackedRule(engine, "inet:fw4:ZERLAAGENT:-i lo -j ACCEPT").has_value());
    EXPECT_TRUE(TrackedRule(engine, "inet:fw4:input:-i lo -j ACCEPT").has_value());
    // Clearing empties the chain but keeps it, so its own record has to stay while those of its
    // rules go.
    EXPECT_TRUE(TrackedChain(engine, "inet:fw4:ZERLAAGENT"));

    // "clear" of a chain that is not there forgets its rules and succeeds.
    {
      // One record is left at this point, the one for "input"; without this check the emptiness
      // tested below could have come about earlier. The block gives the read lock back before the
      // next engine operation, which needs the tracking lock itself.
      auto lock = engine.ReadLock();
      ASSERT_EQ(engine.Tables().nftables_rules.size(), 1u);
    }
    ASSERT_OK(engine.NftablesChain("clear", "inet", "fw4", "input-gone"));
    ASSERT_OK(engine.NftablesChain("clear", "inet", "fw4", "input"));
    {
      auto lock = engine.ReadLock();
      EXPECT_TRUE(engine.Tables().nftables_rules.empty());
    }

    ASSERT_OK(engine.NftablesChain("delete", "inet", "fw4", "ZERLAAGENT"));
    EXPECT_FALSE(ChainOnHost("ZERLAAGENT"));
    EXPECT_FALSE(TrackedChain(engine, "inet:fw4:ZERLAAGENT"));
    // The chain is gone already, so nothing is queued and the call still succeeds.
    ASSERT_OK(engine.NftablesChain("delete", "inet", "fw4", "ZERLAAGENT"));
    // Unknown actions commit an empty batch and succeed.
    ASSERT_OK(engine.NftablesChain("", "inet", "fw4", "ZERLAAGENT"));
    EXPECT_FALSE(ChainOnHost("ZERLAAGENT"));
  });
}

TEST(NftablesNetnsTest, RuleActionsAreIdempotentAndTracked) {
  InNetns([] {
    MakeFw4();
    RuleEngine engine;
    ASSERT_OK(engine.NftablesChain("add", "inet", "fw4", "ZERLAAGENT"));
    ASSERT_OK(engine.NftablesRule("add", "inet", "fw4", "ZERLAAGENT", "-i lo -j ACCEPT"));
    ASSERT_OK(engine.NftablesRule("add", "inet", "fw4", "ZERLAAGENT", "-i lo -j ACCEPT"));
    ASSERT_OK(engine.NftablesRule("insertfirst", "inet", "fw4", "ZERLAAGENT",
                                  "-p tcp --dport 9131 -j ACCEPT"));
    // This text is already in the chain through "insertfirst", so "add" neither makes a second
    // copy nor moves the first. The expected order is therefore the port rule, then the lo rule.
    ASSERT_OK(
        engine.NftablesRule("add", "inet", "fw4", "ZERLAAGENT", "-p tcp --dport 9131 -j ACCEPT"));
    EXPECT_THAT(RulesOf("ZERLAAGENT"), ElementsAre(kTcpPort, kIifLo));
    EXPECT_EQ(TrackedRule(engine, "inet:fw4:ZERLAAGENT:-i lo -j ACCEPT"),
              (NftablesRuleRecord{"inet", "fw4", "ZERLAAGENT", "-i lo -j ACCEPT", "add", 1}));
    // The later "add" of the same text leaves the InsertType of the first call in place.
    EXPECT_EQ(TrackedRule(engine, "inet:fw4:ZERLAAGENT:-p tcp --dport 9131 -j ACCEPT")->InsertType,
              "insertfirst");

    // The target chain was created above; the kernel refuses a jump to a chain it does not know.
    ASSERT_OK(engine.NftablesRule("add", "inet", "fw4", "input", "-j ZERLAAGENT"));
    ASSERT_OK(engine.NftablesRule("add", "inet", "fw4", "ZERLAAGENT",
                                  "-m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT"));
    ASSERT_OK(engine.NftablesRule("add", "inet", "fw4", "ZERLAAGENT",
                                  "-i br-lan -j MARK --set-xmark 0x10"));
    std::vector<nlohmann::json> rules = RulesOf("ZERLAAGENT");
    ASSERT_EQ(rules.size(), 4u);
    // nft shows the masked state test as membership in a set and lists the states in its own
    // order, not in that of the rule text. dump() writes keys sorted, which makes a comparison of
    // strings possible.
    EXPECT_EQ(
        rules[2].dump(),
        R"([{"match":{"left":{"ct":{"key":"state"}},"op":"in","right":["established","related"]}},{"accept":null}])");
    // The mark 0x10 appears as 16. Loading the value and writing it to the mark are two
    // expressions in the kernel but one "mangle" here, and no verdict follows, so the packet goes
    // on to the next rule.
    EXPECT_EQ(
        rules[3].dump(),
        R"([{"match":{"left":{"meta":{"key":"iifname"}},"op":"==","right":"br-lan"}},{"mangle":{"key":{"meta":{"key":"mark"}},"value":16}}])");
    EXPECT_EQ(RulesOf("input").at(0).dump(), R"([{"jump":{"target":"ZERLAAGENT"}}])");

    ASSERT_OK(engine.NftablesRule("delete", "inet", "fw4", "ZERLAAGENT", "-i lo -j ACCEPT"));
    // The second delete finds no match and changes nothing: four rules become three, not two.
    ASSERT_OK(engine.NftablesRule("delete", "inet", "fw4", "ZERLAAGENT", "-i lo -j ACCEPT"));
    EXPECT_EQ(RulesOf("ZERLAAGENT").size(), 3u);
    EXPECT_FALSE(TrackedRule(engine, "inet:fw4:ZERLAAGENT:-i lo -j ACCEPT").has_value());

    // Texts that translate into no rule succeed without a change or a record.
    ASSERT_OK(engine.NftablesRule("add", "inet", "fw4", "ZERLAAGENT", "   "));
    ASSERT_OK(engine.NftablesRule("insertfirst", "inet", "fw4", "ZERLAAGENT", "-m conntrack"));
    EXPECT_EQ(RulesOf("ZERLAAGENT").size(), 3u);
    EXPECT_FALSE(TrackedRule(engine, "inet:fw4:ZERLAAGENT:   ").has_value());
  });
}

TEST(NftablesNetnsTest, KernelRuleWithACounterIsAnotherRule) {
  InNetns([] {
    MakeFw4();
    Nft({"add", "rule", "inet", "fw4", "input", "iifname", "eth9", "counter", "accept"});
    Nft({"add", "rule", "inet", "fw4", "input", "iifname", "lo", "accept"});
    auto chains = ListChains();
    ASSERT_TRUE(chains.has_value()) << chains.error().Message();
    const NftChain* input = FindChain(*chains, NFPROTO_INET, "fw4", "input");
    ASSERT_NE(input, nullptr);
    auto listed = ListRules(*input);
    ASSERT_TRUE(listed.has_value()) << listed.error().Message();
    // Both rules are read by index below, so a listing of another length has to end the test.
    ASSERT_EQ(listed->size(), 2u);
    auto eth9 = createNftablesRule(*input, "-i eth9 -j ACCEPT");
    auto lo = createNftablesRule(*input, "-i lo -j ACCEPT");
    ASSERT_TRUE(eth9.has_value() && eth9->has_value());
    ASSERT_TRUE(lo.has_value() && lo->has_value());
    // nft's own "iifname lo accept" is the translation, byte for byte.
    EXPECT_FALSE(rulesMatch(&(*listed)[0], &**eth9));
    EXPECT_TRUE(rulesMatch(&(*listed)[1], &**lo));

    RuleEngine engine;
    ASSERT_OK(engine.NftablesRule("add", "inet", "fw4", "input", "-i eth9 -j ACCEPT"));
    ASSERT_OK(engine.NftablesRule("add", "inet", "fw4", "input", "-i lo -j ACCEPT"));
    // Two rules from nft plus one from the engine: the eth9 text does not match the counted rule
    // and is added, while the lo text matches nft's rule and is not.
    EXPECT_EQ(RulesOf("input").size(), 3u);
    // Must remove the engine's own eth9 rule at the end of the chain and pass over the counted
    // one, which comes first in the listing.
    ASSERT_OK(engine.NftablesRule("delete", "inet", "fw4", "input", "-i eth9 -j ACCEPT"));
    std::vector<nlohmann::json> left = RulesOf("input");
    ASSERT_EQ(left.size(), 2u);
    EXPECT_THAT(left[0].dump(), HasSubstr("counter"));  // the counted rule is not ours
  });
}

TEST(NftablesNetnsTest, ErrorsAndRefusals) {
  InNetns([] {
    MakeFw4();
    RuleEngine engine;
    struct Case {
      const char* name;
      base::Result<void> got;
      const char* error;
    };
    // The engine calls run while this table is built, so all of them are done before the first row
    // is checked, and the look at the tracking tables afterwards covers them together. The "other
    // family" row fails because fw4 exists here only as an inet table.
    const Case cases[] = {
        {"family", engine.NftablesChain("add", "bridge", "fw4", "X"), "unsupported family: bridge"},
        {"rule family", engine.NftablesRule("add", "arp", "fw4", "input", "-j ACCEPT"),
         "unsupported family: arp"},
        {"chain missing", engine.NftablesRule("add", "inet", "fw4", "ZERLAAGENT", "-j ACCEPT"),
         "chain ZERLAAGENT not found in table fw4"},
        {"table of other family", engine.NftablesRule("add", "ip", "fw4", "input", "-j ACCEPT"),
         "chain input not found in table fw4"},
        {"untranslatable", engine.NftablesRule("add", "inet", "fw4", "input", "! -i lo -j ACCEPT"),
         "cannot translate rule \"! -i lo -j ACCEPT\": \"!\" is outside"},
        {"blanks", engine.NftablesRule("add", "inet", "fw4", "input", "-i lo  -j ACCEPT"),
         "unexpected blank"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_FALSE(c.got.has_value());
      EXPECT_THAT(c.got.error().Message(), HasSubstr(c.error));
    }
    {
      // These calls failed while planning, before a record is stored. The two below fail at the
      // commit, after it, and so leave one.
      auto lock = engine.ReadLock();
      EXPECT_TRUE(engine.Tables().nftables_rules.empty());
      EXPECT_TRUE(engine.Tables().nftables_chains.empty());
    }

    // The kernel refuses a jump to a chain that does not exist: the commit's error comes back
    // and the record stays for the watchdog to retry.
    auto refused = engine.NftablesRule("add", "inet", "fw4", "input", "-j ZERLAAGENT-MISSING");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(base::IsErrno(refused.error(), ENOENT)) << refused.error().Message();
    EXPECT_TRUE(TrackedRule(engine, "inet:fw4:input:-j ZERLAAGENT-MISSING").has_value());
    EXPECT_THAT(RulesOf("input"), IsEmpty());
    // A chain added to a table that does not exist: refused as well, tracked as well.
    EXPECT_FALSE(engine.NftablesChain("add", "ip", "nosuch", "X").has_value());
    EXPECT_TRUE(TrackedChain(engine, "ip:nosuch:X"));
  });
}

// The queued changes rest on the listings; when the ruleset changes before the commit, the
// kernel refuses the whole batch instead of applying it to a ruleset it was not made for.
TEST(NftablesNetnsTest, CommitAfterAConcurrentChangeIsRefused) {
  InNetns([] {
    MakeFw4();
    auto plan = PlanNftablesChain("add", "inet", "fw4", "ZERLAAGENT");
    ASSERT_TRUE(plan.has_value()) << plan.error().Message();
    // The new chain has nothing to do with the planned one; any change of the ruleset raises the
    // generation and makes the plan outdated.
    Nft({"add", "chain", "inet", "fw4", "other"});
    auto committed = plan->batch.Commit();
    ASSERT_FALSE(committed.has_value());
    EXPECT_TRUE(base::IsErrno(committed.error(), ERESTART)) << committed.error().Message();
    EXPECT_FALSE(ChainOnHost("ZERLAAGENT"));
    // Succeeds because it plans afresh and reads the new generation. The refused batch still
    // carries the old one, so a retry has to start with planning.
    ASSERT_OK(nftablesChainInternal("add", "inet", "fw4", "ZERLAAGENT"));
    EXPECT_TRUE(ChainOnHost("ZERLAAGENT"));
  });
}

}  // namespace
}  // namespace zerla::firewallMgmt
