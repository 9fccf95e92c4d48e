/*
 * Pins which rule texts, option values, port ranges and numbers the parsers take and which they
 * refuse. The option checks run on the output of SplitRuleWords, so every rule in that table has
 * to split before ValidateRuleValues sees it. The tables pair an input with its expected outcome,
 * where a null error means the rule is valid and an empty optional means the text is refused. The
 * rows of a table share their assertions, so SCOPED_TRACE adds the input to a failure's output to
 * tell which row broke.
 */
#include "internal/firewallMgmt/rule_words.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace zerla::firewallMgmt {
namespace {

TEST(SplitRuleWordsTest, SingleBlanksOnly) {
  // The "%s" word has to come back untouched: the text is split, not used as a format.
  auto words = SplitRuleWords("-i %s -j ACCEPT");
  ASSERT_TRUE(words.has_value());
  EXPECT_THAT(*words, testing::ElementsAre("-i", "%s", "-j", "ACCEPT"));
  // An empty rule is a success with zero words, not a refusal.
  EXPECT_THAT(SplitRuleWords("").value(), testing::IsEmpty());

  // Each text breaks the single-blank rule in one way: a doubled, leading or trailing blank, a
  // tab, a line feed, a carriage return. The final "\r" clings to the last word, so a check that
  // looked at blanks alone would let it through.
  for (const char* rule : {"-i eth0  -j ACCEPT", " -j ACCEPT", "-j ACCEPT ", "-i\teth0",
                           "-i eth0\n-j DROP", "-j ACCEPT\r"}) {
    SCOPED_TRACE(rule);
    EXPECT_FALSE(SplitRuleWords(rule).has_value());
  }
}

TEST(ValidateRuleValuesTest, InterpolatedValues) {
  struct Case {
    const char* rule;
    // Matched as a substring of the message, so a row can give the whole text or just the part
    // that tells which check refused the value.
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
      // A range is taken as iptables writes it, lower port first and nothing but digits.
      {"-p tcp --dport 8000:8010 -j DNAT --to-destination 192.168.1.10:8000-8010", nullptr},
      {"-p tcp --dport 1:65535 -j ACCEPT", nullptr},
      {"-p udp --sport 53:53 -j ACCEPT", nullptr},
      {"-p tcp -m multiport --dports 80,8000:8080 -j ACCEPT", nullptr},
      {"-p udp --source-port 2000:1000 -j ACCEPT",
       "invalid value \"2000:1000\" of --source-port: not a port or port range"},
      {"-p tcp --dport 0:10 -j ACCEPT", "of --dport: not a port"},
      {"-p tcp --dport 10:65536 -j ACCEPT", "of --dport: not a port"},
      {"-p tcp --dport 8000: -j ACCEPT", "of --dport: not a port"},
      {"-p tcp --dport :8010 -j ACCEPT", "of --dport: not a port"},
      {"-p tcp --dport 080:90 -j ACCEPT", "of --dport: not a port"},
      {"-p tcp --dport 80:90:100 -j ACCEPT", "of --dport: not a port"},
      {"-p tcp --dport 8000-8010 -j ACCEPT", "of --dport: not a port"},
      {"-p tcp --dport +80:90 -j ACCEPT", "of --dport: not a port"},
      {"-p tcp -m multiport --dports 80,9000:8000 -j ACCEPT", "not a list of ports"},
      {"-p tcp -m multiport --dports 80,,443 -j ACCEPT", "not a list of ports"},
      {"-m mac --mac-source aa:bb:cc:00:11 -j RETURN", "not a MAC address"},
      {"-m mac --mac-source aa-bb-cc-00-11-22 -j RETURN", "not a MAC address"},
      {"-j ACCEPT -i", "option -i needs a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto words = SplitRuleWords(c.rule);
    // Even the invalid rows must split, otherwise `*words` has no value to read and the refusal
    // would not come from the value checks.
    ASSERT_TRUE(words.has_value());
    auto ok = ValidateRuleValues(*words);
    if (c.error == nullptr) {
      EXPECT_TRUE(ok.has_value()) << ok.error().Message();
    } else {
      // Stops the test here on an unexpected success, because the next line reads an error that
      // exists only on failure.
      ASSERT_FALSE(ok.has_value());
      EXPECT_THAT(ok.error().Message(), testing::HasSubstr(c.error));
    }
  }
}

TEST(ParsePortRangeTest, OnePortOrLowerFirst) {
  struct Case {
    const char* text;
    // A single port is expected as two equal numbers: "80" gives first 80 and last 80.
    std::optional<std::pair<uint16_t, uint16_t>> want;
  };
  const Case cases[] = {
      {"80", std::pair{80, 80}},        {"8000-8010", std::pair{8000, 8010}},
      {"1-65535", std::pair{1, 65535}}, {"53-53", std::pair{53, 53}},
      {"8010-8000", std::nullopt},      {"8000:8010", std::nullopt},  // not this separator
      {"8000-", std::nullopt},          {"-8010", std::nullopt},
      {"0-10", std::nullopt},           {"1-2-3", std::nullopt},
      {"80 -m", std::nullopt},          {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParsePortRange(c.text, '-');
    // One comparison covers both acceptance and refusal, and stopping on a mismatch keeps
    // `got->first` from being read when there is no value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(got->first, c.want->first);
      EXPECT_EQ(got->last, c.want->second);
    }
  }
}

TEST(ParseUint32Test, PrefixGivesTheBase) {
  struct Case {
    const char* text;
    std::optional<uint32_t> want;
  };
  // The value 42 is written in every base: 0x2a is 2*16+10, 052 and 0o52 are 5*8+2, 0b101010 is
  // 32+8+2. 4294967295 is the largest 32-bit value and one more must be refused rather than wrap
  // to 0. "08" fails because its leading zero selects octal, which has no digit 8.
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
