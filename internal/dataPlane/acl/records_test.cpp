/*
 * Pins the JSON text the forms write and the values they read back.
 */
#include "internal/dataPlane/acl/records.h"

#include <gtest/gtest.h>

namespace zerla::acl {
namespace {

// The management API's bodies and answers, key by key; a missing key reads as empty.
TEST(AclRecordsTest, JsonKeys) {
  const ACLRulesOutput out{
      .acl_mode = "white_list",
      .list = {{.hostname = "tv", .ip = "192.168.1.9", .mac = "aa:bb:cc:dd:ee:ff"}},
      .status = true};
  // nlohmann::json keeps object keys sorted, so the expected text is alphabetical whatever order
  // the fields are declared in.
  EXPECT_EQ(nlohmann::json(out).dump(),
            R"({"acl_mode":"white_list","list":[{"hostname":"tv","ip":"192.168.1.9",)"
            R"("mac":"aa:bb:cc:dd:ee:ff"}],"status":true})");
  EXPECT_EQ(nlohmann::json(ACLModeOutput{.mode = "black_list", .status = true}).dump(),
            R"({"mode":"black_list","status":true})");

  const auto input = nlohmann::json::parse(R"({"acl_mode":"black_list","list":[{"mac":"m"}]})")
                         .get<ACLRuleInput>();
  EXPECT_EQ(input.acl_mode, "black_list");
  // Stops the test on a wrong size, since list[0] below would be out of range.
  ASSERT_EQ(input.list.size(), 1u);
  EXPECT_EQ(input.list[0], (ACLRule{.hostname = "", .ip = "", .mac = "m"}));
  // Here the list holds bare strings, where ACLRuleInput's holds objects.
  const auto macs =
      nlohmann::json::parse(R"({"acl_mode":"white_list","list":["a","b"]})").get<ACLMacInput>();
  EXPECT_EQ(macs.list, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace zerla::acl
