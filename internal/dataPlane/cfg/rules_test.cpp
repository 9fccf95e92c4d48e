/*
 * Runs the rule functions against the fixture's store and looks at the tables directly through
 * Db() where the functions alone would not show what was stored. Covered are the full replacement
 * of environment rules, the uniqueness limits of both tables, and the reading of forwarding rules,
 * which the test has to insert itself.
 */
#include "internal/dataPlane/cfg/rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dataPlane/cfg/tables.h"
#include "internal/dataPlane/cfg/testing/temp_store.h"

namespace zerla::cfg {
namespace {

using ::testing::IsEmpty;

class RulesTest : public testing::TempStoreTest {};

TEST_F(RulesTest, EnvRulesReplaceTheStoredOnesInOrder) {
  // The second rule has no condition values, so the round trip also proves that an empty list
  // comes back empty.
  const std::vector<EnvRule> rules = {
      {"office", "ssid", {"corp", "corp-5g"}, "route_to_exit"},
      {"home", "gateway_mac", {}, "direct"},
  };
  auto stored = UpdateEnvRules(rules);
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  EXPECT_EQ(*stored, rules);
  EXPECT_EQ(GetEnvRules(), rules);
  EXPECT_EQ(Db()->First<EnvRuleDB>()->ConditionValue, "corp,corp-5g");

  // Going from two rules to one shows that old rows are removed and not merely overwritten.
  ASSERT_TRUE(UpdateEnvRules({rules[1]}).has_value());
  EXPECT_EQ(GetEnvRules(), std::vector<EnvRule>{rules[1]});
  EXPECT_EQ(Db()->First<EnvRuleDB>()->model.ID, 1) << "a recreated table counts from 1 again";
}

TEST_F(RulesTest, ASecondRuleOfOneNameFailsAfterTheFirstIsStored) {
  const EnvRule first{"office", "ssid", {"corp"}, "route_to_exit"};
  const EnvRule again{"office", "ssid", {"guest"}, "direct"};
  auto stored = UpdateEnvRules({first, again});
  ASSERT_FALSE(stored.has_value());
  // The surviving row is the first one, with "corp" and not "guest": the second insert does not
  // update it.
  EXPECT_EQ(GetEnvRules(), std::vector<EnvRule>{first});
}

TEST_F(RulesTest, ForwardingRulesAreReadAsStored) {
  EXPECT_THAT(GetForwardingRuleList(), IsEmpty());
  EXPECT_TRUE(Db()->HasTable<ForwardingRuleDB>().value()) << "the read creates the table";
  ForwardingRuleDB row{.SrcIpAddr = "10.0.0.0/24",
                       .DstIpAddr = "0.0.0.0/0",
                       .SrcPort = "",
                       .DstPort = "443",
                       .Protocol = "tcp",
                       .Priority = "1",
                       .NextHop = "10.0.0.9"};
  ASSERT_TRUE(Db()->Create(row).has_value());
  ForwardingRuleDB same_match = row;
  // Clears whatever ID the copy carries, so that the refusal can only come from the index over
  // addresses and ports. The next hop differs but is not part of that index.
  same_match.model = {};
  same_match.NextHop = "10.0.0.7";
  EXPECT_FALSE(Db()->Create(same_match).has_value()) << "one rule per match";
  EXPECT_EQ(GetForwardingRuleList(),
            (ForwardingRuleList{{"10.0.0.0/24", "0.0.0.0/0", "", "443", "tcp", "1", "10.0.0.9"}}));
}

}  // namespace
}  // namespace zerla::cfg
