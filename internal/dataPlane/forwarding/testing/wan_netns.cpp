/*
 * Builds the WAN step by step with ip commands.
 */
#include "internal/dataPlane/forwarding/testing/wan_netns.h"

#include <string>

#include "base/netlink/testing/ip_command.h"

namespace zerla::forwarding::testing {

void MakeWan() {
  using netlink::testing::Ip;
  Ip({"link", "add", "wan0", "type", "veth", "peer", "name", "wan1"});
  Ip({"addr", "add", std::string(kWanAddress), "dev", "wan0"});
  Ip({"link", "set", "wan0", "up"});
  Ip({"link", "set", "wan1", "up"});
  // Comes last: the kernel accepts the gateway only once wan0 is up with an address in its
  // network.
  Ip({"route", "add", "default", "via", "192.168.50.1", "dev", "wan0"});
}

}  // namespace zerla::forwarding::testing
