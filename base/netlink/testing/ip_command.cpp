/*
 * Runs the ip tool with the caller's arguments and turns a failed run into a test failure with an
 * empty result.
 */
#include "base/netlink/testing/ip_command.h"

#include <gtest/gtest.h>

#include "base/testing/command.h"

namespace zerla::netlink::testing {

std::string Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = base::testing::RunCommand(argv);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("");
}

}  // namespace zerla::netlink::testing
