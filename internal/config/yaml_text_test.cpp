/*
 * Checks two of the YAML helpers against tables of accepted and refused input. The stored-text
 * check is called directly and then through EncodeConfig, which has to pass its error on, and
 * ParseYaml is given documents that repeat a key. Many accepted rows sit right beside a refused
 * form, so they catch a check that has become too strict.
 */
#include "internal/config/yaml_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/config_yaml.h"

namespace zerla::config {
namespace {

TEST(CheckStorableTextTest, AcceptsWellFormedTextOnly) {
  struct Case {
    const char* name;
    std::string_view text;
    bool ok;
  };
  // The first row passes its length, 4, because a string_view made from a plain literal would end
  // before the NUL. The last row holds U+FDCF, U+FDF0 and U+FFFD, the neighbours of the refused
  // ranges.
  const Case cases[] = {
      {"ascii and controls", std::string_view("r1\x01\0", 4), true},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"largest code point that is a character", "\xf4\x8f\xbf\xbd", true},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three-byte", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"lone continuation", "a\x80", false},
      {"cut short", "\xe2\x82", false},
      {"noncharacter U+FDD0", "\xef\xb7\x90", false},
      {"noncharacter U+FFFF", "a\xef\xbf\xbf", false},
      {"noncharacter U+10FFFE", "\xf4\x8f\xbf\xbe", false},
      {"beside the noncharacters", "\xef\xb7\x8f\xef\xb7\xb0\xef\xbf\xbd", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckStorableText("host_name", c.text).has_value(), c.ok);
  }
}

TEST(CheckStorableTextTest, EncodingRefusesTextTheFileCouldNotHoldUnchanged) {
  configModel::Config c{.Agent = {.HostName = "r\xff"}};
  auto encoded = EncodeConfig(c);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().Message(), "host_name is not valid UTF-8");

  // U+FFFF is well-formed UTF-8, so this text passes the encoding check and has to fail with the
  // other message.
  c.Agent.HostName = "r\xef\xbf\xbf";
  encoded = EncodeConfig(c);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().Message(), "host_name holds a Unicode noncharacter");
}

TEST(ParseYamlTest, AKeyTwiceInOneMappingIsAnError) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // nullptr: parses
  };
  // Keys count per mapping and by their text after unquoting. In "after a nested mapping" the
  // inner k does not clash with the outer k, yet the outer a must still be remembered once the
  // inner mapping has ended.
  const Case cases[] = {
      {"top level", "a: 1\nb: 2\na: 3\n", "line 3: mapping key \"a\" already defined at line 1"},
      {"nested", "agent:\n  host_name: x\n  host_name: y\n",
       "line 3: mapping key \"host_name\" already defined at line 2"},
      {"flow mapping", "mgmt: {http_port: \"80\", http_port: \"1:65535\"}\n",
       "line 1: mapping key \"http_port\" already defined at line 1"},
      {"quoted and plain spelling", "a: 1\n'a': 2\n", "mapping key \"a\" already defined"},
      {"after a nested mapping", "a: {k: 1}\nk: 2\na: 3\n", "mapping key \"a\" already defined"},
      {"same key in two mappings", "a: {k: 1}\nb: {k: 2}\n", nullptr},
      {"mappings in a list", "- k: 1\n- k: 2\n", nullptr},
      {"same text as key and value", "a: a\nb: a\n", nullptr},
      {"a list holding the same item", "a: [a, a]\n", nullptr},
      {"an alias used twice", "a: &x {k: 1}\nb: *x\nc: *x\n", nullptr},
      {"null values", "a:\nb:\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseYaml(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(parsed.has_value()) << parsed.error().Message();
    } else {
      ASSERT_FALSE(parsed.has_value());
      // A substring is enough, as some rows leave out the position.
      EXPECT_THAT(parsed.error().Message(), ::testing::HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace zerla::config
