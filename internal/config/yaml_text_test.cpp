#include "internal/config/yaml_text.h"

#include <gtest/gtest.h>

#include "internal/config/config_yaml.h"

namespace zerla::config {
namespace {

TEST(CheckUtf8Test, AcceptsWellFormedTextOnly) {
  struct Case {
    const char* name;
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {
      {"ascii and controls", std::string_view("r1\x01\0", 4), true},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"largest code point", "\xf4\x8f\xbf\xbf", true},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three-byte", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"lone continuation", "a\x80", false},
      {"cut short", "\xe2\x82", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckUtf8("host_name", c.text).has_value(), c.ok);
  }
}

TEST(CheckUtf8Test, EncodingRefusesTextTheFileCouldNotHoldUnchanged) {
  configModel::Config c{.Agent = {.HostName = "r\xff"}};
  auto encoded = EncodeConfig(c);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().Message(), "host_name is not valid UTF-8");
}

}  // namespace
}  // namespace zerla::config
