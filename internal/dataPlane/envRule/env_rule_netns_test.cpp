/*
 * Checks CheckEnvRuleMatch against a real WAN route in a network namespace. Answer stores the
 * rules, opens a fresh namespace, makes the WAN there if asked and returns what the check said, so
 * each call starts from its own routes and rules. The log test reads the entries that such a call
 * left in the bench's log.
 */
#include "internal/dataPlane/envRule/env_rule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/netlink/testing/netns_thread.h"
#include "internal/dataPlane/cfg/rules.h"
#include "internal/dataPlane/forwarding/testing/route_netns.h"
#include "internal/dataPlane/forwarding/testing/wan_netns.h"

namespace zerla::envRule {
namespace {

using ::testing::HasSubstr;
using ::zerla::forwarding::testing::kWanNetwork;
using ::zerla::forwarding::testing::MakeWan;

// The route loops' bench for its store and its log; the answer comes from a namespace of its own.
class EnvRuleNetnsTest : public forwarding::testing::RouteNetnsTest {
 protected:
  // The answer for `rules` in a fresh namespace, with the WAN made first when `wan`.
  std::string Answer(const std::vector<cfg::EnvRule>& rules, bool wan = true) {
    // These are EXPECT checks because the fatal ASSERT forms need a function that returns void.
    EXPECT_TRUE(cfg::UpdateEnvRules(rules).has_value());
    // An empty string is a valid answer, so this start value shows when the callback never ran.
    std::string answer = "unset";
    auto ran = netlink::testing::RunInFreshNetns([&] {
      if (wan) MakeWan();
      answer = CheckEnvRuleMatch();
    });
    EXPECT_TRUE(ran.has_value()) << ran.error().Message();
    return answer;
  }
};

cfg::EnvRule Rule(std::string name, std::string condition, std::vector<std::string> values,
                  std::string action) {
  return {.Name = std::move(name),
          .MatchCondition = std::move(condition),
          .ConditionValue = std::move(values),
          .Action = std::move(action)};
}

// The WAN network is 192.168.50.0/24.
TEST_F(EnvRuleNetnsTest, MatchesTheWanNetworkAsExactText) {
  const std::string wan(kWanNetwork);
  struct Case {
    const char* name;
    std::vector<cfg::EnvRule> rules;
    const char* answer;
  };
  // In the second case the condition matches once trimmed and lower-cased, the first value fails,
  // the second matches once trimmed, and "Bypass Tunnel" normalizes to the known action. In the
  // last case "first" matches the network but has an unknown action, so "second" decides.
  const Case cases[] = {
      {"no rules", {}, ""},
      {"written as users do",
       {Rule("home", " WAN_Subnet ", {"10.0.0.0/8", " " + wan + " "}, "Bypass Tunnel")},
       "bypass_tunnel"},
      {"a larger network holding the WAN network",
       {Rule("big", "wan_subnet", {"192.168.0.0/16"}, "bypass_tunnel")},
       ""},
      {"the WAN address rather than its network",
       {Rule("addr", "wan_subnet", {"192.168.50.2/24"}, "bypass_tunnel")},
       ""},
      {"another condition", {Rule("lan", "lan_subnet", {wan}, "bypass_tunnel")}, ""},
      {"an unknown action does not stop the later rules",
       {Rule("first", "wan_subnet", {wan}, "block"),
        Rule("second", "wan_subnet", {wan}, "bypass tunnel")},
       "bypass_tunnel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Answer(c.rules), c.answer);
  }
}

// The rule names the very network that MakeWan would set up, so the empty answer can only come
// from the missing WAN.
TEST_F(EnvRuleNetnsTest, NoWanNoBypass) {
  EXPECT_EQ(Answer({Rule("home", "wan_subnet", {"192.168.50.0/24"}, "bypass_tunnel")},
                   /*wan=*/false),
            "");
}

// "office" stands first and has an unsupported condition, so a single call writes the debug entry
// for it and then goes on to the info entry for "home".
TEST_F(EnvRuleNetnsTest, LogsTheMatchUnderItsOwnModule) {
  (void)Answer({Rule("office", "bypass", {}, "x"),
                Rule("home", "wan_subnet", {"192.168.50.0/24"}, "Bypass Tunnel")});
  const std::string logged = Logged();
  EXPECT_THAT(logged, HasSubstr("[DEBUG]: unsupported match condition: bypass module=env_rule "
                                "fn=check_env_rule_match"));
  EXPECT_THAT(logged, HasSubstr("[INFO]: matched env rule home for WAN subnet 192.168.50.0/24, "
                                "disabling dataplane module=env_rule fn=check_env_rule_match"));
}

}  // namespace
}  // namespace zerla::envRule
