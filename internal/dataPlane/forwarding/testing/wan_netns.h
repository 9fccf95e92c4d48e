#pragma once

// A WAN for namespace tests of the route loops and the environment rules: the veth "wan0"
// (twin "wan1") at kWanAddress with the IPv4 default route through a gateway on it, so that
// the namespace's highest-priority WAN is "wan0".

#include <string_view>

namespace zerla::forwarding::testing {

inline constexpr std::string_view kWanIp = "192.168.50.2";
inline constexpr std::string_view kWanAddress = "192.168.50.2/24";
inline constexpr std::string_view kWanNetwork = "192.168.50.0/24";

// In the calling thread's namespace; a failure fails the test.
void MakeWan();

}  // namespace zerla::forwarding::testing
