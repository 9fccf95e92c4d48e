/*
 * Checks the JSON shape of port forwarding rules and their conversion to a row and back, all from
 * one fully filled rule and one partial body.
 */
#include "internal/dataPlane/portforwarding/records.h"

#include <gtest/gtest.h>

namespace zerla::portforwarding {
namespace {

// The management API's body and answer, key by key; a missing key reads as empty.
TEST(PortForwardingRecordsTest, JsonKeysAndRow) {
  const PortForwardingRuleAddInput rule{.name = "web",
                                        .lan_dst_ip = "192.168.1.9",
                                        .lan_dst_mac = "aa:bb:cc:dd:ee:ff",
                                        .lan_dst_port = "80",
                                        .tun_src_port = "8080",
                                        .protocol = "tcp",
                                        .description = "camera"};
  // nlohmann::json keeps object keys sorted, so the text lists them alphabetically and not in the
  // order the fields are declared.
  EXPECT_EQ(nlohmann::json(PortForwardingRuleListOutput{.list = {rule}, .status = true}).dump(),
            R"({"list":[{"description":"camera","lan_dst_ip":"192.168.1.9",)"
            R"("lan_dst_mac":"aa:bb:cc:dd:ee:ff","lan_dst_port":"80","name":"web",)"
            R"("protocol":"tcp","tun_src_port":"8080"}],"status":true})");
  // Two of the seven keys are given. The WITH_DEFAULT macro takes the others from a
  // default-constructed rule, where the plain macro would throw on the first missing key.
  const auto input = nlohmann::json::parse(R"({"name":"ssh","tun_src_port":"2222"})")
                         .get<PortForwardingRuleAddInput>();
  EXPECT_EQ(input, (PortForwardingRuleAddInput{.name = "ssh",
                                               .lan_dst_ip = "",
                                               .lan_dst_mac = "",
                                               .lan_dst_port = "",
                                               .tun_src_port = "2222",
                                               .protocol = "",
                                               .description = ""}));
  // The seven values all differ, so a field dropped or crossed in one of the converters breaks the
  // equality.
  EXPECT_EQ(ToInput(ToRow(rule)), rule);
}

}  // namespace
}  // namespace zerla::portforwarding
