#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "internal/firewallMgmt/nft_client.h"

namespace zerla::firewallMgmt {

// Translates a rule in iptables syntax into an nftables rule for `chain` (its table and family
// are taken from it); all expressions use register 1. The vocabulary is fixed: "-s", "-d",
// "-p tcp|udp", "-i", "-o", "-m conntrack|tcp|udp|mark", "--dport", "--mark", "--ctstate"
// (ESTABLISHED and RELATED), "--tcp-flags SYN,RST SYN", "-j" with "--set-xmark" for MARK, and
// the targets ACCEPT, DROP, MASQUERADE and chain names.
//
// The installed rule must never match more packets than its iptables form, so any word or value
// outside the vocabulary refuses the whole rule with an error instead of being skipped. Returns
// nullopt (no rule) for an empty text and for match-less option lists such as "-m conntrack".
// Takes no lock and touches no shared state.
[[nodiscard]] base::Result<std::optional<NftRule>> createNftablesRule(const NftChain& chain,
                                                                      std::string_view rule);

// True when `existing` (listed from the kernel) and `candidate` hold the same expressions, field
// by field as far as the translation sets them; false when either is missing.
[[nodiscard]] bool rulesMatch(const NftRule* existing, const NftRule* candidate);

}  // namespace zerla::firewallMgmt
