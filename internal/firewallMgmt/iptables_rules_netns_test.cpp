/*
 * Drives the rule engine against the real iptables program, each test in a fresh network namespace
 * so that the host's own firewall stays untouched. The tests compare two views after a step: what
 * iptables lists (Listed) and what the engine has recorded (TrackedRule, TrackedChain), since an
 * operation must change both or neither. Steps within a test build on the chains and rules left by
 * earlier ones, so their order and the expected line counts belong together. Running them takes
 * the iptables program and the right to create namespaces.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/netlink/testing/netns_thread.h"
#include "base/testing/assert_ok.h"
#include "base/testing/temp_dir.h"
#include "internal/firewallMgmt/iptables_rules.h"
#include "internal/firewallMgmt/rule_engine.h"
#include "internal/util/run_cmd.h"

namespace zerla::firewallMgmt {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The chain as iptables itself lists it.
std::vector<std::string> Listed(const std::string& chain) {
  // Calls iptables directly and not through GetIptablesRules, so that the check does not rest on
  // the code under test. A missing chain gives an empty list, an existing one at least its own
  // "-N" or "-P" line.
  auto out = util::RunCmd("iptables", {"-t", "filter", "-S", chain}, base::seconds(30));
  EXPECT_TRUE(out.has_value());
  if (!out || out->exit_status != 0) return {};
  std::vector<std::string> lines;
  std::string_view rest = out->output;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    // Skips blank lines only: for a last line without a newline end is npos, not 0, and the line
    // is kept.
    if (end != 0) lines.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

// Plays another program that edits the firewall without the engine knowing. A failed assertion
// here returns from this helper only, not from the test that called it.
void Iptables(std::vector<std::string> args) {
  auto out = util::RunCmd("iptables", args, base::seconds(30));
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  ASSERT_EQ(out->exit_status, 0) << out->output;
}

// The key has the form table:chain:rule. The record is returned as a copy, because the read lock
// is released on return and a reference into the table would no longer be protected.
std::optional<IptablesRuleRecord> TrackedRule(const RuleEngine& engine, const std::string& key) {
  auto lock = engine.ReadLock();
  auto it = engine.Tables().iptables_rules.find(key);
  if (it == engine.Tables().iptables_rules.end()) return std::nullopt;
  return it->second;
}

// Chain keys are table:chain, without a rule part.
bool TrackedChain(const RuleEngine& engine, const std::string& key) {
  auto lock = engine.ReadLock();
  return engine.Tables().iptables_chains.contains(key);
}

// A fatal assertion inside body leaves only the body; code after the call to InNetns still runs.
void InNetns(const std::function<void()>& body) {
  auto ran = netlink::testing::RunInFreshNetns(body);
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
}

TEST(IptablesNetnsTest, RuleActionsAreIdempotentAndTracked) {
  InNetns([] {
    RuleEngine engine;
    ASSERT_OK(engine.IptablesChain("add", "filter", "ZERLAAGENT"));
    // The repeated "add" has to succeed without a second -N, which iptables would refuse.
    ASSERT_OK(engine.IptablesChain("add", "filter", "ZERLAAGENT"));
    EXPECT_TRUE(TrackedChain(engine, "filter:ZERLAAGENT"));

    ASSERT_OK(engine.IptablesRule("add", "filter", "ZERLAAGENT", "-i lo -j ACCEPT"));
    ASSERT_OK(engine.IptablesRule("add", "filter", "ZERLAAGENT", "-i lo -j ACCEPT"));
    // Inserted first although it comes second; a later "add" of it keeps its insert type.
    ASSERT_OK(engine.IptablesRule("insertfirst", "filter", "ZERLAAGENT",
                                  "-p tcp -m tcp --dport 9131 -j ACCEPT"));
    ASSERT_OK(
        engine.IptablesRule("add", "filter", "ZERLAAGENT", "-p tcp -m tcp --dport 9131 -j ACCEPT"));
    // The chain's own line comes first, then the rules in chain order. One line per rule shows
    // that the repeated calls above added no copies.
    EXPECT_THAT(Listed("ZERLAAGENT"),
                ElementsAre("-N ZERLAAGENT", "-A ZERLAAGENT -p tcp -m tcp --dport 9131 -j ACCEPT",
                            "-A ZERLAAGENT -i lo -j ACCEPT"));
    // Two "add" calls leave a single record, compared here field by field.
    EXPECT_EQ(TrackedRule(engine, "filter:ZERLAAGENT:-i lo -j ACCEPT"),
              (IptablesRuleRecord{"filter", "ZERLAAGENT", "-i lo -j ACCEPT", "add", 1}));
    EXPECT_EQ(
        TrackedRule(engine, "filter:ZERLAAGENT:-p tcp -m tcp --dport 9131 -j ACCEPT")->InsertType,
        "insertfirst");

    // Already on the host, put there by someone else: no second copy, but tracked.
    Iptables({"-t", "filter", "-A", "ZERLAAGENT", "-i", "eth7", "-j", "DROP"});
    ASSERT_OK(engine.IptablesRule("add", "filter", "ZERLAAGENT", "-i eth7 -j DROP"));
    // Four lines: the chain's own, the two rules from before and the eth7 rule once. A second copy
    // would make five.
    EXPECT_EQ(Listed("ZERLAAGENT").size(), 4u);
    EXPECT_TRUE(TrackedRule(engine, "filter:ZERLAAGENT:-i eth7 -j DROP").has_value());

    ASSERT_OK(engine.IptablesRule("delete", "filter", "ZERLAAGENT", "-i lo -j ACCEPT"));
    EXPECT_FALSE(TrackedRule(engine, "filter:ZERLAAGENT:-i lo -j ACCEPT").has_value());
    // Deleting what is not there succeeds.
    ASSERT_OK(engine.IptablesRule("delete", "filter", "ZERLAAGENT", "-i lo -j ACCEPT"));
    // The chain's own line, the port rule and the eth7 rule remain; the second delete took nothing
    // else away.
    EXPECT_EQ(Listed("ZERLAAGENT").size(), 3u);

    // Unknown actions change nothing and succeed.
    ASSERT_OK(engine.IptablesRule("", "filter", "ZERLAAGENT", "-i lo -j ACCEPT"));
    // "remove" is not one of the known actions, so the chain and its rules have to stay.
    ASSERT_OK(engine.IptablesChain("remove", "filter", "ZERLAAGENT"));
    EXPECT_EQ(Listed("ZERLAAGENT").size(), 3u);
    // An unknown action must leave no record either, although the rule text itself is well formed.
    EXPECT_FALSE(TrackedRule(engine, "filter:ZERLAAGENT:-i lo -j ACCEPT").has_value());
  });
}

TEST(IptablesNetnsTest, ChainActionsAndTheirTrackingEffects) {
  InNetns([] {
    RuleEngine engine;
    // "clear" of a missing chain creates it empty; that alone does not track it.
    ASSERT_OK(engine.IptablesChain("clear", "filter", "ZERLAAGENT-X"));
    // The single line tells an empty chain from a missing one, for which Listed returns nothing.
    EXPECT_THAT(Listed("ZERLAAGENT-X"), ElementsAre("-N ZERLAAGENT-X"));
    EXPECT_FALSE(TrackedChain(engine, "filter:ZERLAAGENT-X"));

    ASSERT_OK(engine.IptablesChain("add", "filter", "ZERLAAGENT-X"));
    ASSERT_OK(engine.IptablesRule("add", "filter", "ZERLAAGENT-X", "-o eth0 -j ACCEPT"));
    // A rule in another chain of the same table, to show below that "clear" drops only the records
    // of the chain it clears.
    ASSERT_OK(engine.IptablesRule("add", "filter", "INPUT", "-i eth0 -j ACCEPT"));
    ASSERT_OK(engine.IptablesChain("clear", "filter", "ZERLAAGENT-X"));
    EXPECT_THAT(Listed("ZERLAAGENT-X"), ElementsAre("-N ZERLAAGENT-X"));
    // The flushed rule's record has to go too, or re-application could bring the rule back.
    EXPECT_FALSE(TrackedRule(engine, "filter:ZERLAAGENT-X:-o eth0 -j ACCEPT").has_value());
    EXPECT_TRUE(TrackedRule(engine, "filter:INPUT:-i eth0 -j ACCEPT").has_value());
    EXPECT_TRUE(TrackedChain(engine, "filter:ZERLAAGENT-X"));

    // A chain still jumped to cannot go: the error names it and the record stays.
    ASSERT_OK(engine.IptablesRule("add", "filter", "INPUT", "-j ZERLAAGENT-X"));
    auto busy = engine.IptablesChain("delete", "filter", "ZERLAAGENT-X");
    ASSERT_FALSE(busy.has_value());
    // The match stops at the bracket because the program path that follows depends on the host.
    EXPECT_THAT(busy.error().Message(),
                HasSubstr("failed to delete chain ZERLAAGENT-X in table filter: running ["));
    EXPECT_TRUE(TrackedChain(engine, "filter:ZERLAAGENT-X"));

    // With the only jump to it gone, the chain can be deleted.
    ASSERT_OK(engine.IptablesRule("delete", "filter", "INPUT", "-j ZERLAAGENT-X"));
    ASSERT_OK(engine.IptablesChain("delete", "filter", "ZERLAAGENT-X"));
    EXPECT_THAT(Listed("ZERLAAGENT-X"), IsEmpty());
    EXPECT_FALSE(TrackedChain(engine, "filter:ZERLAAGENT-X"));
    // Deleting a missing chain succeeds.
    ASSERT_OK(engine.IptablesChain("delete", "filter", "ZERLAAGENT-X"));
  });
}

TEST(IptablesNetnsTest, ErrorsAndListing) {
  InNetns([] {
    RuleEngine engine;
    auto no_chain = engine.IptablesRule("add", "filter", "NOSUCH", "-i lo -j ACCEPT");
    ASSERT_FALSE(no_chain.has_value());
    // The command shown is -A and not -C: RunTest reads the check's status 1 as "not there", and
    // the append is then what fails on the missing chain.
    EXPECT_THAT(no_chain.error().Message(), HasSubstr("failed to add iptables rule: running ["));
    EXPECT_THAT(no_chain.error().Message(),
                HasSubstr("-t filter -A NOSUCH -i lo -j ACCEPT --wait]: exit status 1"));
    auto insert = engine.IptablesRule("insertfirst", "filter", "NOSUCH", "-i lo -j ACCEPT");
    EXPECT_THAT(insert.error().Message(), HasSubstr("failed to insert iptables rule: "));
    // A plain "not there" would let the delete succeed; a target that iptables does not know has
    // to come out as an error instead.
    auto bad_rule = engine.IptablesRule("delete", "filter", "INPUT", "-j NO-SUCH-TARGET");
    EXPECT_THAT(bad_rule.error().Message(), HasSubstr("failed to delete iptables rule: "));
    auto bad_table = engine.IptablesChain("add", "nosuchtable", "X");
    // The unknown table already fails the existence check, so no chain is created and none may be
    // recorded.
    EXPECT_THAT(bad_table.error().Message(), HasSubstr("failed to check if chain exists: "));
    EXPECT_FALSE(TrackedChain(engine, "nosuchtable:X"));
    {
      // None of the failed rule calls above may leave a record. The braces release the read lock
      // before the engine calls below, which need the write lock.
      auto lock = engine.ReadLock();
      EXPECT_TRUE(engine.Tables().iptables_rules.empty());
    }

    EXPECT_THAT(GetIptablesRules("filter", "NOSUCH"), IsEmpty());
    ASSERT_OK(engine.IptablesChain("add", "filter", "ZERLAAGENT"));
    ASSERT_OK(engine.IptablesRule("add", "filter", "ZERLAAGENT", "-s 10.0.0.0/8 -j RETURN"));
    EXPECT_THAT(GetIptablesRules("filter", "ZERLAAGENT"),
                ElementsAre("-N ZERLAAGENT", "-A ZERLAAGENT -s 10.0.0.0/8 -j RETURN"));
  });
}

// Rule words go to iptables as an argument vector: shell syntax inside one stays literal, and
// values that must be interface names, addresses or ports are refused before iptables runs.
TEST(IptablesNetnsTest, NoShellBetweenTheRuleAndIptables) {
  // A file that only a shell running the rule's words would create.
  base::testing::TempDir dir;
  const std::string probe = dir.Join("zerla-fw-probe");
  InNetns([&] {
    RuleEngine engine;
    ASSERT_OK(engine.IptablesChain("add", "filter", "ZERLAAGENT"));
    // Three kinds of shell syntax in one word: command substitution, a command separator and
    // backquotes. ${IFS} stands where a shell would need a blank, since a real blank would split
    // the comment into several rule words. The doubled braces are fmt's way of writing single
    // ones.
    std::string comment =
        fmt::format("$(touch${{IFS}}{0});touch${{IFS}}{0};`touch${{IFS}}{0}`", probe);
    std::string rule = fmt::format("-m comment --comment {} -j ACCEPT", comment);
    auto added = engine.IptablesRule("add", "filter", "ZERLAAGENT", rule);
    ASSERT_TRUE(added.has_value()) << added.error().Message();
    std::vector<std::string> listed = Listed("ZERLAAGENT");
    ASSERT_EQ(listed.size(), 2u);
    // The comment has to come back character for character, which shows that nothing expanded it
    // on the way.
    EXPECT_THAT(listed[1], HasSubstr(comment));

    // The same syntax in an interface name. Unlike a comment, that value has a form to check, so
    // the rule is refused.
    std::string injected = fmt::format("-i eth0;touch${{IFS}}{} -j ACCEPT", probe);
    auto refused = engine.IptablesRule("add", "filter", "ZERLAAGENT", injected);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().Message(), HasSubstr("of -i: not an interface name"));
    auto blanks = engine.IptablesRule("add", "filter", "ZERLAAGENT", "-i eth0  -j ACCEPT");
    ASSERT_FALSE(blanks.has_value());
    EXPECT_THAT(blanks.error().Message(), HasSubstr("unexpected blank"));
    // Still the chain's own line and the comment rule: neither refused rule reached the chain.
    EXPECT_EQ(Listed("ZERLAAGENT").size(), 2u);
  });
  // A network namespace does not hide the file system, so a file created by any call above would
  // be visible here.
  EXPECT_FALSE(std::filesystem::exists(probe));
}

}  // namespace
}  // namespace zerla::firewallMgmt
