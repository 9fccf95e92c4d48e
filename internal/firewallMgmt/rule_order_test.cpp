/*
 * Checks the two steps that decide a rule's place: sorting tracked rules into chain order, and
 * computing the index for a missing one from its neighbours and the host's rule count.
 */
#include "internal/firewallMgmt/rule_order.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/firewallMgmt/tracking.h"

namespace zerla::firewallMgmt {
namespace {

TEST(RuleOrderTest, ChainOrderPutsLaterHeadRulesFirstAndAppendedOnesInTurn) {
  // The last field is the Order that the sort compares.
  const std::vector<IptablesRuleRecord> records = {
      {"filter", "C", "a1", "add", 1},
      {"filter", "C", "h2", "insertfirst", 2},
      {"filter", "C", "a3", "", 3},  // empty counts as "add"
      {"filter", "C", "h4", "insertfirst", 4},
      {"filter", "C", "a5", "add", 5},
  };
  std::vector<const IptablesRuleRecord*> rules;
  // Fed in reverse, so the expected order can't simply be left over from the input.
  for (auto it = records.rbegin(); it != records.rend(); ++it) rules.push_back(&*it);
  SortInChainOrder(rules);
  std::vector<std::string> names;
  for (const auto* r : rules) names.push_back(r->Rule);
  EXPECT_THAT(names, ::testing::ElementsAre("h4", "h2", "a1", "a3", "a5"));
}

TEST(RuleOrderTest, MissingRulesGoBackBetweenTheirNeighbours) {
  // Upper case stands for a present rule, lower case for a missing one; H and h are head rules, A
  // and a appended ones.
  constexpr ChainRule H{.at_head = true, .present = true}, h{.at_head = true, .present = false};
  constexpr ChainRule A{.at_head = false, .present = true}, a{.at_head = false, .present = false};
  struct Case {
    const char* name;
    std::vector<ChainRule> rules;
    size_t missing;
    size_t host_length;
    size_t want;
  };
  // With {A, a, A} and 6 host rules, one present rule follows the missing one, so it goes to 6 - 1
  // = 5.
  const Case cases[] = {
      {"first head rule", {h, H, A}, 0, 2, 0},
      {"head rule after a present one", {H, h, A}, 1, 2, 1},
      {"head rule behind two, others' rules further on", {H, H, h, A}, 2, 7, 2},
      {"appended rule in the middle", {A, a, A}, 1, 2, 1},
      {"appended rule before others' rules at the head", {A, a, A}, 1, 6, 5},
      {"last appended rule", {H, A, a}, 2, 2, 2},
      {"first appended rule of a chain of our own", {a, A, A}, 0, 2, 0},
      {"all gone", {h, a, a}, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InsertPosition(c.rules, c.missing, c.host_length), c.want);
  }
}

}  // namespace
}  // namespace zerla::firewallMgmt
