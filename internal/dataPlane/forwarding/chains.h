#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "internal/firewallMgmt/rule_engine.h"

namespace zerla::forwarding {

// The nat chain of the masquerade rules, the exit node's included.
inline constexpr std::string_view kMasqueradeChain = "ZERLAAGENT-DP-MASQ-OUT";

// The data plane's packet-filter chains, all named "ZERLAAGENT-DP-...": accept chains for
// traffic into, out of and through the TUN device `iface` (in the nftables table inet fw4 on
// hosts that have it, else in iptables' filter table), mangle chains that clamp the TCP MSS on
// it and mark what comes out of the tunnel with 10002, and a nat chain that masquerades the
// `masquerade_subnet` entries (IPv4 CIDR texts) into the tunnel and, with `snat_enabled`, the
// marked traffic. Which filter back-end is used is decided afresh by each call. Everything goes
// through `engine`, whose watchdog keeps it in place; the engine serialises the calls.
//
// An entry of `masquerade_subnet` that is not an IPv4 CIDR gets no rule and is logged.

// Installs the chains, their rules and the jumps at the head of the host's chains, skipping
// what is there already. Only a chain that cannot be made fails the call ("failed to create
// nftables chain: %w" or "failed to create or ensure chain exists: %w"), leaving what was made;
// a failed rule is logged and the call goes on.
[[nodiscard]] base::Result<void> AddRulesToTables(firewallMgmt::RuleEngine& engine,
                                                  std::string_view iface,
                                                  std::span<const std::string> masquerade_subnet,
                                                  bool snat_enabled);
[[nodiscard]] base::Result<void> AddRulesToTables(std::string_view iface,
                                                  std::span<const std::string> masquerade_subnet,
                                                  bool snat_enabled);

// Deletes the rules, the jumps and the chains, for the `masquerade_subnet` and `snat_enabled`
// of the moment: rules of entries dropped meanwhile stay (and with them their chain). Ignores
// every failure and always succeeds.
[[nodiscard]] base::Result<void> RemoveRulesFromTables(
    firewallMgmt::RuleEngine& engine, std::string_view iface,
    std::span<const std::string> masquerade_subnet, bool snat_enabled);
[[nodiscard]] base::Result<void> RemoveRulesFromTables(
    std::string_view iface, std::span<const std::string> masquerade_subnet, bool snat_enabled);

}  // namespace zerla::forwarding
