/*
 * Runs both overloads of ParseBoundedJSON under small limits. The table test puts texts on either
 * side of each bound and checks the resulting tree, or the message together with the
 * JSONLimitExceeded payload. Malformed texts that stay within the limits must fail with the
 * parser's message and without that payload. The stream test checks that bytes after the value are
 * left for the next reader.
 */
#include "internal/util/bounded_json.h"

#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zerla::util {
namespace {

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// `count` empty objects in a list: count + 1 values.
std::string TinyValues(size_t count) {
  // Nothing but the outer list holds other values, so TinyValues(7) makes 8 values at depth 2 and
  // tests the count without nearing a depth limit of 3.
  std::string text = "[";
  for (size_t i = 0; i < count; ++i) text += i == 0 ? "{}" : ",{}";
  return text + "]";
}

TEST(ParseBoundedJSONTest, StopsAtItsLimits) {
  constexpr JSONLimits kLimits{.max_depth = 3, .max_values = 8};
  using enum JSONLimitExceeded::Bound;
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: parsed whole
    JSONLimitExceeded::Bound bound = kBytes;
  };
  // The mixed list has eight elements and is itself a value, so it makes 9 and fails, while seven
  // keyed numbers plus their object make exactly 8. The last text is cut off before its closing
  // bracket: getting the limit error rather than a parse error shows that reading stopped long
  // before the end.
  const Case cases[] = {
      {"as deep as allowed", R"({"a":)" + Nested(2) + "}", nullptr},
      {"one level deeper", R"({"a":)" + Nested(3) + "}", "JSON nests deeper than 3 levels", kDepth},
      {"objects count as levels", R"({"a":{"b":{"c":{}}}})", "JSON nests deeper than 3 levels",
       kDepth},
      {"depth is nesting, not count", R"({"a":[[]],"b":[[]],"c":[]})", nullptr},
      {"as many values as allowed", TinyValues(7), nullptr},
      {"one value more", TinyValues(8), "JSON holds more than 8 values", kValues},
      {"every kind of value counts", R"([null,true,1,-1,1.5,"s",[],{}])",
       "JSON holds more than 8 values", kValues},
      {"keys come with their value", R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7})", nullptr},
      {"far past the count, unfinished", TinyValues(100000).substr(0, 200000),
       "JSON holds more than 8 values", kValues},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseBoundedJSON(c.text, kLimits);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << got.error().Message();
      // An unbounded parse of the same text is the reference, so limits that are not reached must
      // leave the tree unchanged.
      EXPECT_EQ(*got, nlohmann::json::parse(c.text));
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
    const auto* refused = got.error().As<JSONLimitExceeded>();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->bound, c.bound);
  }
}

TEST(ParseBoundedJSONTest, MalformedTextIsAnErrorNotALimit) {
  const char* texts[] = {"{]", "", R"({"a":1} {)", "[1,2"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto got = ParseBoundedJSON(text, JSONLimits{.max_depth = 3, .max_values = 8});
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().IsA<JSONLimitExceeded>());
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith("parse error"));
  }
}

TEST(ParseBoundedJSONTest, StreamStopsAtTheValuesLastByte) {
  std::istringstream in(R"({"a":[1,2]}{"next":true})");
  // Both limits are met exactly: object and list make two levels, and object, list, 1 and 2 make
  // four values.
  auto first = ParseBoundedJSON(in, JSONLimits{.max_depth = 2, .max_values = 4});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, nlohmann::json({{"a", {1, 2}}}));
  std::string rest;
  std::getline(in, rest);
  EXPECT_EQ(rest, R"({"next":true})");
}

}  // namespace
}  // namespace zerla::util
