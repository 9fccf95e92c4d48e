#include "internal/dataPlane/envRule/env_rule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/netlink/testing/netns_thread.h"
#include "internal/dataPlane/cfg/rules.h"
#include "internal/dataPlane/cfg/testing/temp_store.h"
#include "internal/dataPlane/forwarding/testing/wan_netns.h"
#include "internal/logger/logger.h"
#include "internal/logger/syslog_formatter.h"
#include "internal/logger/testing/capture_output.h"

namespace zerla::envRule {
namespace {

using ::testing::HasSubstr;
using ::zerla::forwarding::testing::kWanNetwork;
using ::zerla::forwarding::testing::MakeWan;

class EnvRuleNetnsTest : public cfg::testing::TempStoreTest {
 protected:
  // The answer for `rules` in a fresh namespace, with the WAN made first when `wan`.
  std::string Answer(const std::vector<cfg::EnvRule>& rules, bool wan = true) {
    EXPECT_TRUE(cfg::UpdateEnvRules(rules).has_value());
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

TEST_F(EnvRuleNetnsTest, NoWanNoBypass) {
  EXPECT_EQ(Answer({Rule("home", "wan_subnet", {"192.168.50.0/24"}, "bypass_tunnel")},
                   /*wan=*/false),
            "");
}

TEST_F(EnvRuleNetnsTest, LogsTheMatchUnderItsOwnModule) {
  auto capture = std::make_unique<logger::testing::CaptureOutput>();
  logger::testing::CaptureOutput* lines = capture.get();
  const auto previous = logger::Current();
  const auto capturing = std::make_shared<logger::Logger>(
      std::move(capture), logger::Level::kDebug,
      std::make_unique<logger::SyslogFormatter>("ZerlaAgent", nullptr));
  logger::SetCurrent(capturing);
  (void)Answer({Rule("office", "bypass", {}, "x"),
                Rule("home", "wan_subnet", {"192.168.50.0/24"}, "Bypass Tunnel")});
  logger::SetCurrent(previous);
  std::string logged;
  for (const std::string& line : lines->Lines()) logged += line;
  EXPECT_THAT(logged, HasSubstr("unsupported match condition: bypass"));
  EXPECT_THAT(
      logged,
      HasSubstr("matched env rule home for WAN subnet 192.168.50.0/24, disabling dataplane"));
  EXPECT_THAT(logged, HasSubstr("module=env_rule"));
  EXPECT_THAT(logged, HasSubstr("fn=check_env_rule_match"));
}

}  // namespace
}  // namespace zerla::envRule
