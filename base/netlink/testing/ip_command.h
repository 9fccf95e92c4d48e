#pragma once

#include <string>
#include <vector>

namespace zerla::netlink::testing {

// The output of `ip args...`, run in the calling thread's network namespace; a failure fails
// the test and gives "".
std::string Ip(const std::vector<std::string>& args);

}  // namespace zerla::netlink::testing
