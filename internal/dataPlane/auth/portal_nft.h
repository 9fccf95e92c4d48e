#pragma once

// The portal on hosts whose packet filter is the nftables table inet fw4: there the kernel need
// not offer the ipset types, so the authorized-device sets are nftables sets of that table
// (address, and address . MAC, with the portal time-out) and the rules live in base chains of
// their own there, hooked just ahead of fw4's chains. Everything goes through the nft program;
// one Enable is one transaction, so it lands whole or not at all.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "internal/dataPlane/auth/filter_ops.h"

namespace zerla::auth::nft {

inline constexpr std::string_view kTable = "inet fw4";

// What the rules are built from: the node's tunnel address, the management HTTP port and the
// networks whose traffic needs a login (each a parsed and rewritten CIDR text).
struct Targets {
  std::string tunnel_ip;
  std::string http_port;
  std::vector<std::string> destinations;
};

// The transaction that makes both sets (`timeout` seconds, none for 0) and every chain and rule.
[[nodiscard]] base::Result<std::string> EnableScript(const Targets& t, uint64_t timeout);
[[nodiscard]] base::Result<void> Enable(FilterOps& ops, const Targets& t, uint64_t timeout);
// Removes the portal's chains, then its sets; what is not there is skipped.
void Disable(FilterOps& ops);

// The ipset forms the login uses, on nftables sets: "hash:ip" and "hash:ip,mac" sets, and an
// entry "address" or "address,MAC". Texts that are not such an entry are refused.
[[nodiscard]] base::Result<void> CreateSet(FilterOps& ops, std::string_view name,
                                           std::string_view type, uint64_t timeout);
[[nodiscard]] base::Result<void> AddEntry(FilterOps& ops, std::string_view set,
                                          std::string_view entry);

}  // namespace zerla::auth::nft
