#pragma once

// The captive portal: while it is on, LAN devices must log in before their traffic may enter
// the tunnel. Until then their packets toward the overlay's subnets are rejected (DNS and the
// node's own web server excepted) and their TCP toward those subnets is redirected to the
// management web server. Authorized devices sit in two ipsets until the portal time-out ends
// their entry. Nothing here logs.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "internal/dataPlane/auth/filter_ops.h"

namespace zerla::auth {

inline constexpr std::string_view kIPMACSet = "ZERLAAGENT-DP-AUTH-IPMAC";  // "hash:ip,mac"
inline constexpr std::string_view kIPSet = "ZERLAAGENT-DP-AUTH-IP";        // "hash:ip"
inline constexpr std::string_view kChainPrefix = "ZERLAAGENT-DP-AUTH-";
inline constexpr std::string_view kTunnelDevice = "dp-tun0";

// The entry time-out (seconds) the sets were last made with by Enable; 0 at start.
[[nodiscard]] uint64_t PortalTimeout();
// Whether the portal's rules are in place: set once Enable has made them, cleared by Disable and
// by an Enable that fails before them.
[[nodiscard]] bool PortalOn();

// Installs the portal afresh (every device must log in again): both sets with `timeout` as
// their entry time-out (none for 0), then the chains and rules; the failure of one rule does not
// stop the others. Fails with "ipset kernel module is not loaded" when the ipset program is
// missing or older than version 6, and with a set's or the stored configuration's failure
// after removing what was made. On fw4 hosts the sets and rules are nftables ones in table
// inet fw4 (see portal_nft.h).
[[nodiscard]] base::Result<void> Enable(uint64_t timeout, FilterOps& ops = HostFilterOps());

// Removes the chains and rules, then destroys both sets, dropping every authorization.
[[nodiscard]] base::Result<void> Disable(FilterOps& ops = HostFilterOps());

// The parts of the ipset program the portal uses (on fw4 hosts: the nft program).
[[nodiscard]] bool IpsetReady(FilterOps& ops);
// Creates the set unless it exists, with `timeout` as the entry time-out (none for 0).
[[nodiscard]] base::Result<void> CreateSet(FilterOps& ops, std::string_view name,
                                           std::string_view type, uint64_t timeout);
// Adds `entry` unless it is in the set already.
[[nodiscard]] base::Result<void> AddEntry(FilterOps& ops, std::string_view set,
                                          std::string_view entry);

inline constexpr std::string_view kIpsetMissing = "ipset kernel module is not loaded";

}  // namespace zerla::auth
