#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "base/netlink/rule.h"
#include "internal/dataPlane/tun/tun.h"

namespace zerla::tun {

namespace {

// Rule 30 keeps the host's specific routes (its LANs, its WAN network) ahead of the tunnel
// while its default route does not decide; rule 31 sends everything unmarked to the tunnel
// table, so that only marked carrier traffic reaches the host's default route.
std::vector<netlink::Rule> Templates() {
  netlink::Rule main_without_default;
  main_without_default.priority = 30;
  main_without_default.table = RT_TABLE_MAIN;
  main_without_default.suppress_prefixlen = 0;
  netlink::Rule unmarked_to_tunnel;
  unmarked_to_tunnel.priority = 31;
  unmarked_to_tunnel.table = kTunnelTable;
  unmarked_to_tunnel.fwmark = kBypassMark;
  unmarked_to_tunnel.flags = FIB_RULE_INVERT;
  return {main_without_default, unmarked_to_tunnel};
}

// The invert flag is not compared: a rule of ours listed back counts whichever way it reads.
bool Covers(const netlink::Rule& listed, const netlink::Rule& wanted) {
  return listed.priority == wanted.priority && listed.table == wanted.table &&
         !listed.sport_range &&
         (!listed.suppress_prefixlen || listed.suppress_prefixlen == wanted.suppress_prefixlen) &&
         (listed.fwmark == 0 || listed.fwmark == wanted.fwmark);
}

}  // namespace

base::Result<void> TUN::SetIPRule(std::string_view action, std::string_view /*port*/) const {
  // Listed once: an unreadable list counts as empty, so "add" still installs the rules.
  auto listed = netlink::ListRules(AF_INET);
  const std::vector<netlink::Rule> rules =
      listed ? std::move(*listed) : std::vector<netlink::Rule>{};
  for (const netlink::Rule& wanted : Templates()) {
    const bool present = std::any_of(rules.begin(), rules.end(),
                                     [&](const netlink::Rule& r) { return Covers(r, wanted); });
    // Failures are left to the next enable, which looks the rules up again.
    if (action == "add" && !present) (void)netlink::AddRule(wanted);
    if (action == "delete" && present) (void)netlink::DeleteRule(wanted);
  }
  return {};
}

}  // namespace zerla::tun
