#include "internal/firewallMgmt/rule_words.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zerla::firewallMgmt {
namespace {

TEST(SplitRuleWordsTest, SingleBlanksOnly) {
  auto words = SplitRuleWords("-i %s -j ACCEPT");
  ASSERT_TRUE(words.has_value());
  EXPECT_THAT(*words, testing::ElementsAre("-i", "%s", "-j", "ACCEPT"));
  EXPECT_THAT(SplitRuleWords("").value(), testing::IsEmpty());

  for (const char* rule : {"-i eth0  -j ACCEPT", " -j ACCEPT", "-j ACCEPT ", "-i\teth0",
                           "-i eth0\n-j DROP", "-j ACCEPT\r"}) {
    SCOPED_TRACE(rule);
    EXPECT_FALSE(SplitRuleWords(rule).has_value());
  }
}

TEST(ValidateRuleValuesTest, InterpolatedValues) {
  struct Case {
    const char* rule;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {"-i br-lan -j ACCEPT", nullptr},
      {"-o eth+ -j ACCEPT", nullptr},
      {"-s 10.0.0.0/8 -d 192.168.1.1 -j ACCEPT", nullptr},
      {"-p tcp --dport 8080 -j DNAT --to-destination 192.168.1.10:80", nullptr},
      {"-p tcp -m multiport --dports 80,443,8000 -j ACCEPT", nullptr},
      {"-m mac --mac-source aa:BB:cc:00:11:22 -j RETURN", nullptr},
      {"-m comment --comment $(reboot) -j ACCEPT", nullptr},  // a literal word for iptables
      {"-i eth0;reboot -j ACCEPT", "invalid value \"eth0;reboot\" of -i: not an interface name"},
      {"-i $(reboot) -j ACCEPT", "not an interface name"},
      {"-o abcdefghijklmnop -j ACCEPT", "not an interface name"},
      {"-o .. -j ACCEPT", "not an interface name"},
      {"-s 10.0.0.256 -j ACCEPT", "of -s: \"10.0.0.256\" is not an IPv4 address or network"},
      {"-d 10.0.0.0/8/8 -j ACCEPT", "not an IPv4 address or network"},
      {"-s 010.0.0.1 -j ACCEPT", "not an IPv4 address or network"},
      {"-s example.com -j ACCEPT", "not an IPv4 address or network"},
      // iptables expands an address list into one rule per item; every item must be one.
      {"-d 192.168.1.0/24,10.99.0.0/24 -j REJECT", nullptr},
      {"-s 10.0.0.1,10.0.0.0/8 -j ACCEPT", nullptr},
      {"-d 10.0.0.0/8,x -j REJECT",
       "invalid value \"10.0.0.0/8,x\" of -d: not a list of IPv4 addresses or networks"},
      {"-d 10.0.0.0/8,,10.1.0.0/16 -j REJECT", "not a list of IPv4 addresses or networks"},
      {"-d 10.0.0.0/8, -j REJECT", "not a list of IPv4 addresses or networks"},
      {"-p tcp --dport 0 -j ACCEPT", "of --dport: not a port"},
      {"-p tcp --dport 080 -j ACCEPT", "not a port"},
      // A range where one port was meant opens everything.
      {"-p tcp --dport 1:65535 -j ACCEPT", "invalid value \"1:65535\" of --dport: not a port"},
      {"-p tcp --dport 1000:2000 -j ACCEPT", "of --dport: not a port"},
      {"-p udp --source-port 2000:1000 -j ACCEPT", "of --source-port: not a port"},
      {"-p tcp --dport 80 -m multiport --dports 1:65535 -j ACCEPT", "not a list of ports"},
      {"-p tcp -m multiport --dports 80,8000:8080 -j ACCEPT", "not a list of ports"},
      {"-p tcp -m multiport --dports 80,,443 -j ACCEPT", "not a list of ports"},
      {"-m mac --mac-source aa:bb:cc:00:11 -j RETURN", "not a MAC address"},
      {"-m mac --mac-source aa-bb-cc-00-11-22 -j RETURN", "not a MAC address"},
      {"-j ACCEPT -i", "option -i needs a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto words = SplitRuleWords(c.rule);
    ASSERT_TRUE(words.has_value());
    auto ok = ValidateRuleValues(*words);
    if (c.error == nullptr) {
      EXPECT_TRUE(ok.has_value()) << ok.error().Message();
    } else {
      ASSERT_FALSE(ok.has_value());
      EXPECT_THAT(ok.error().Message(), testing::HasSubstr(c.error));
    }
  }
}

TEST(ParseUint32Test, PrefixGivesTheBase) {
  struct Case {
    const char* text;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"0x2a", 42},
      {"0X2A", 42},
      {"052", 42},
      {"0o52", 42},
      {"0b101010", 42},
      {"4294967295", 0xffffffff},
      {"0xffffffff", 0xffffffff},
      {"4294967296", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"08", std::nullopt},
      {"0b2", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseUint32(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

}  // namespace
}  // namespace zerla::firewallMgmt
