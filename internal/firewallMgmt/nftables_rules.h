#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "internal/firewallMgmt/nft_client.h"

namespace zerla::firewallMgmt {

// True when the host has an nftables table named "fw4" in any family; false when not or when
// the tables cannot be listed.
[[nodiscard]] bool CheckFW4Support();

// One nftables operation worked out against the host but not yet committed: the engine stores
// or drops its tracking records between planning and the commit.
struct NftPlan {
  NftBatch batch;
  // For a rule operation: whether the rule text translated into a rule at all.
  bool translated = false;
};

// Chain actions "add" (a regular chain, unless one of that name is there), "clear" (flush) and
// "delete"; any other action plans an empty batch. Fails with "unsupported family: %s" or
// "failed to list chains: %v".
[[nodiscard]] base::Result<NftPlan> PlanNftablesChain(std::string_view action,
                                                      std::string_view family,
                                                      std::string_view table,
                                                      std::string_view chain);

// Rule actions "add" and "insertfirst" (queued unless a listed rule of the chain matches the
// translation; when the listing fails, queued without the comparison) and "delete" (of the first
// matching listed rule). Fails as PlanNftablesChain, with "chain %s not found in table %s", or
// when the rule text cannot be translated exactly.
[[nodiscard]] base::Result<NftPlan> PlanNftablesRule(std::string_view action,
                                                     std::string_view family,
                                                     std::string_view table, std::string_view chain,
                                                     std::string_view rule);

// Plan and commit, without the tracking lock and the tracking tables: the re-application's twins
// of the engine's operations. Exactly one commit per call once planning succeeded.
[[nodiscard]] base::Result<void> nftablesChainInternal(std::string_view action,
                                                       std::string_view family,
                                                       std::string_view table,
                                                       std::string_view chain);
// As iptablesRuleAtInternal: `rule` at 0-based `index` of the chain, without checking for a copy;
// a rule text that translates into no rule changes nothing.
[[nodiscard]] base::Result<void> nftablesRuleAtInternal(std::string_view family,
                                                        std::string_view table,
                                                        std::string_view chain,
                                                        std::string_view rule, size_t index);
// How many rules the chain holds, ours and others'.
[[nodiscard]] base::Result<size_t> nftablesRuleCount(std::string_view family,
                                                     std::string_view table,
                                                     std::string_view chain);

}  // namespace zerla::firewallMgmt
