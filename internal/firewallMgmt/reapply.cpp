/*
 * Puts tracked chains and rules back on the host and repeats until a verification finds all of
 * them. One pass adds the chains of a back-end before its rules, then groups the rules by chain
 * and inserts the absent ones at an index worked out from their tracked neighbours and the host's
 * rule count. Failures are gathered as text, so one refused item doesn't hide the others. The
 * outer loop verifies only after a pass without failures, and waits before it tries again.
 */
#include "internal/firewallMgmt/reapply.h"

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/select.h"
#include "internal/firewallMgmt/iptables_rules.h"
#include "internal/firewallMgmt/nftables_rules.h"
#include "internal/firewallMgmt/rule_order.h"
#include "internal/firewallMgmt/verify.h"

namespace zerla::firewallMgmt {

namespace {

// An empty type counts as "add". The returned view points into `insert_type`, so it must not
// outlive the record.
std::string_view ActionOf(const std::string& insert_type) {
  return insert_type.empty() ? std::string_view("add") : std::string_view(insert_type);
}

// The tracked rules grouped by chain, each group in chain order.
template <typename Record, typename ChainKey>
std::map<std::string, std::vector<const Record*>> ByChain(
    const std::unordered_map<std::string, Record>& records, ChainKey chain_key) {
  // The pointers lead into `records`, so the result is valid only while the caller keeps the
  // tables from changing.
  std::map<std::string, std::vector<const Record*>> chains;
  // A chain gets its entry together with its first rule, so no group is empty and callers may use
  // front().
  for (const auto& [key, r] : records) chains[chain_key(r)].push_back(&r);
  for (auto& [chain, rules] : chains) SortInChainOrder(rules);
  return chains;
}

// Puts the missing rules of one chain back at their places, in chain order, so that several
// rules gone from one chain return in the order that decides which of them matches. `present`
// tests one rule, `host_length` counts the host chain's rules, `insert` puts one at an index,
// `fail` records a rule that could not be put back.
template <typename Record>
void ReapplyChain(const std::vector<const Record*>& rules, auto present,
                  base::Result<size_t> host_length, auto insert, auto fail) {
  // Parallel to `rules`, index for index. Every rule is tested before the first insert, because
  // the place of an appended rule depends on the rules after it.
  std::vector<ChainRule> state;
  for (const Record* r : rules)
    state.push_back({.at_head = AtHead(r->InsertType), .present = present(*r)});
  for (size_t i = 0; i < rules.size(); ++i) {
    if (state[i].present) continue;
    // A failed count matters only to missing rules: a chain that has them all reports nothing.
    if (!host_length) {
      fail(*rules[i], host_length.error());
      continue;
    }
    if (auto ok = insert(*rules[i], InsertPosition(state, i, *host_length)); !ok) {
      fail(*rules[i], ok.error());
      continue;
    }
    // The next rules of the chain need both updates. Say two appended rules are missing ahead of a
    // present one and the host has 3 rules: the first goes to 3 - 1 = 2, the second to 4 - 1 = 3,
    // right behind it. A failed insert changes neither value.
    state[i].present = true;
    ++*host_length;
  }
}

}  // namespace

base::Result<void> ReapplyTrackedRulesInternal(const RuleEngine& engine) {
  // Held to the end: the groups below point into the tables, and no engine operation may change a
  // chain between its count and the inserts.
  auto lock = engine.ReadLock();
  const TrackingTables& tables = engine.Tables();
  std::vector<std::string> failures;
  // A rule needs an existing chain, so chains come first. If one fails, its rules are still tried
  // and report their own failures.
  for (const auto& [key, c] : tables.iptables_chains) {
    if (auto ok = iptablesChainInternal("add", c.Table, c.Chain); !ok) {
      failures.push_back(
          fmt::format("Failed to reapply iptables chain {}:{} - {}", c.Table, c.Chain, ok.error()));
    }
  }
  auto iptables_chains = ByChain(tables.iptables_rules, [](const IptablesRuleRecord& r) {
    return TrackingKey(r.Table, r.Chain);
  });
  for (const auto& [key, rules] : iptables_chains) {
    // The count is taken once, before any insert; ReapplyChain keeps it up to date. All rules of a
    // group share table and chain, so the first one names them.
    ReapplyChain(
        rules,
        [](const IptablesRuleRecord& r) { return verifyIptablesRule(r.Table, r.Chain, r.Rule); },
        iptablesRuleCount(rules.front()->Table, rules.front()->Chain),
        [](const IptablesRuleRecord& r, size_t index) {
          return iptablesRuleAtInternal(r.Table, r.Chain, r.Rule, index);
        },
        [&](const IptablesRuleRecord& r, const base::Error& error) {
          failures.push_back(fmt::format("Failed to reapply iptables rule {}:{}:{} ({}) - {}",
                                         r.Table, r.Chain, r.Rule, ActionOf(r.InsertType), error));
        });
  }
  for (const auto& [key, c] : tables.nftables_chains) {
    if (auto ok = nftablesChainInternal("add", c.Family, c.Table, c.Chain); !ok) {
      failures.push_back(fmt::format("Failed to reapply nftables chain {}:{}:{} - {}", c.Family,
                                     c.Table, c.Chain, ok.error()));
    }
  }
  // The family belongs to the key, since nftables allows the same table and chain names in
  // different families.
  auto nftables_chains = ByChain(tables.nftables_rules, [](const NftablesRuleRecord& r) {
    return TrackingKey(r.Family, r.Table, r.Chain);
  });
  for (const auto& [key, rules] : nftables_chains) {
    const NftablesRuleRecord& first = *rules.front();
    ReapplyChain(
        rules,
        [](const NftablesRuleRecord& r) {
          return verifyNftablesRule(r.Family, r.Table, r.Chain, r.RuleSpec);
        },
        nftablesRuleCount(first.Family, first.Table, first.Chain),
        [](const NftablesRuleRecord& r, size_t index) {
          return nftablesRuleAtInternal(r.Family, r.Table, r.Chain, r.RuleSpec, index);
        },
        [&](const NftablesRuleRecord& r, const base::Error& error) {
          failures.push_back(fmt::format("Failed to reapply nftables rule {}:{}:{}:{} ({}) - {}",
                                         r.Family, r.Table, r.Chain, r.RuleSpec,
                                         ActionOf(r.InsertType), error));
        });
  }
  if (failures.empty()) return {};
  return std::unexpected(base::Error(
      fmt::format("errors occurred while reapplying rules: {}", fmt::join(failures, "; "))));
}

ReapplyOutcome ReapplyTrackedRules(const base::Context& ctx, const RuleEngine& engine,
                                   base::Clock& clock) {
  // Has no end condition: the loop is left through one of the returns.
  for (int attempt = 1;; ++attempt) {
    auto applied = ReapplyTrackedRulesInternal(engine);
    // Stays empty when the pass itself failed, as verification is then skipped; the final error
    // below is chosen accordingly.
    std::vector<std::string> missing;
    if (applied) {
      Verification verified = VerifyAllTrackedRules(engine);
      if (verified.all_present) return {.attempts = attempt, .error = std::nullopt};
      missing = std::move(verified.missing);
    }
    // Tested before the wait, so the last attempt isn't followed by a useless delay: 5 attempts
    // wait at most 4 times 2 seconds.
    if (attempt == kReapplyAttempts) {
      if (!applied) {
        return {.attempts = attempt,
                .error = base::Errorf("failed to reapply rules after {} attempts: {}", attempt,
                                      applied.error())};
      }
      return {.attempts = attempt,
              .error = base::Error(fmt::format("verification failed after {} attempts. Failed "
                                               "rules: [{}]",
                                               attempt, fmt::join(missing, " ")))};
    }
    // The callback is empty because the deadline only has to end the wait.
    const bool waited =
        base::Select(ctx).OnDeadline(clock, clock.Now() + kReapplyRetryDelay, [] {}).Wait();
    if (!waited) return {.attempts = attempt, .error = ctx.Cause()};
  }
}

}  // namespace zerla::firewallMgmt
