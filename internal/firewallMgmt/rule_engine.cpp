/*
 * Changes the host's packet filter and keeps the tables of what was applied in step with it. Each
 * method holds the write lock from start to end, but the two back-ends work in a different order.
 * The iptables methods run the host step first and touch the tables only if it succeeded. The
 * nftables methods build a plan, update the tables and commit last, so the tables already show the
 * change when the kernel answers. The free functions at the end pass their arguments to the one
 * engine of the process.
 */
#include "internal/firewallMgmt/rule_engine.h"

#include <mutex>

#include <fmt/format.h>

#include "internal/firewallMgmt/iptables_rules.h"
#include "internal/firewallMgmt/log.h"
#include "internal/firewallMgmt/nftables_rules.h"

namespace zerla::firewallMgmt {

namespace {

template <typename Map>
void EraseIf(Map& map, auto pred) {
  // The loop header has no increment: erase already returns the next element, and a second step
  // would skip it.
  for (auto it = map.begin(); it != map.end();) {
    it = pred(it->second) ? map.erase(it) : std::next(it);
  }
}

// Logs a refusal and still returns it, so the caller gets the error as well.
base::Result<void> CommitLogged(const NftPlan& plan, std::string_view what) {
  auto committed = plan.batch.Commit();
  if (!committed) LogError(fmt::format("kernel refused {}: {}", what, committed.error()));
  return committed;
}

}  // namespace

base::Result<void> RuleEngine::IptablesRule(std::string_view action, std::string_view table,
                                            std::string_view chain, std::string_view rule) {
  std::unique_lock lock(mu_);
  // An early return here leaves the tables as they were.
  if (auto ok = iptablesRuleInternal(action, table, chain, rule); !ok) return ok;
  std::string key = TrackingKey(table, chain, rule);
  if (action == "add" || action == "insertfirst") {
    // An existing record is left untouched: "insertfirst" for a rule tracked as "add" changes
    // neither its InsertType nor its Order.
    auto [it, inserted] = tables_.iptables_rules.try_emplace(
        key, IptablesRuleRecord{.Table = std::string(table),
                                .Chain = std::string(chain),
                                .Rule = std::string(rule),
                                .InsertType = std::string(action)});
    // Counted up only for a new record, so the first rule gets 1. Both back-ends share the
    // counter; gaps within a chain do no harm, as only the comparison of two orders counts. A rule
    // deleted and added again gets a new, higher order.
    if (inserted) it->second.Order = ++last_order_;
  } else if (action == "delete") {
    tables_.iptables_rules.erase(key);
  }
  return {};
}

base::Result<void> RuleEngine::IptablesChain(std::string_view action, std::string_view table,
                                             std::string_view chain) {
  std::unique_lock lock(mu_);
  if (auto ok = iptablesChainInternal(action, table, chain); !ok) return ok;
  std::string key = TrackingKey(table, chain);
  if (action == "add") {
    tables_.iptables_chains.try_emplace(
        key, IptablesChainRecord{.Table = std::string(table), .Chain = std::string(chain)});
  } else if (action == "clear") {
    // Rule keys include the rule text, so the chain's rules can't be looked up by one key; the
    // whole table is searched by field.
    EraseIf(tables_.iptables_rules,
            [&](const IptablesRuleRecord& r) { return r.Table == table && r.Chain == chain; });
  } else if (action == "delete") {
    tables_.iptables_chains.erase(key);
  }
  return {};
}

base::Result<void> RuleEngine::NftablesRule(std::string_view action, std::string_view family,
                                            std::string_view table, std::string_view chain,
                                            std::string_view rule) {
  std::unique_lock lock(mu_);
  auto plan = PlanNftablesRule(action, family, table, chain, rule);
  // Nothing has been recorded or committed yet, so a rule that can't be planned leaves no trace.
  if (!plan) return std::unexpected(plan.error());
  std::string key = TrackingKey(family, table, chain, rule);
  // A text that translates into no rule gets no record, but its plan still goes through the commit
  // below.
  if ((action == "add" || action == "insertfirst") && plan->translated) {
    auto [it, inserted] = tables_.nftables_rules.try_emplace(
        key, NftablesRuleRecord{.Family = std::string(family),
                                .Table = std::string(table),
                                .Chain = std::string(chain),
                                .RuleSpec = std::string(rule),
                                .InsertType = std::string(action)});
    if (inserted) it->second.Order = ++last_order_;
  } else if (action == "delete") {
    tables_.nftables_rules.erase(key);
  }
  return CommitLogged(*plan, fmt::format("nftables rule {} ({})", key, action));
}

base::Result<void> RuleEngine::NftablesChain(std::string_view action, std::string_view family,
                                             std::string_view table, std::string_view chain) {
  std::unique_lock lock(mu_);
  auto plan = PlanNftablesChain(action, family, table, chain);
  if (!plan) return std::unexpected(plan.error());
  std::string key = TrackingKey(family, table, chain);
  if (action == "add") {
    // Adding a tracked chain again keeps the record it has.
    tables_.nftables_chains.try_emplace(key, NftablesChainRecord{.Family = std::string(family),
                                                                 .Table = std::string(table),
                                                                 .Chain = std::string(chain)});
  } else if (action == "clear") {
    // Family, table and chain must all match, or rules of a chain with the same name in another
    // family would be forgotten too.
    EraseIf(tables_.nftables_rules, [&](const NftablesRuleRecord& r) {
      return r.Family == family && r.Table == table && r.Chain == chain;
    });
  } else if (action == "delete") {
    tables_.nftables_chains.erase(key);
  }
  return CommitLogged(*plan, fmt::format("nftables chain {} ({})", key, action));
}

RuleEngine& Engine() {
  // Built on the first call; C++ guarantees that concurrent first calls construct it once.
  static RuleEngine engine;
  return engine;
}

base::Result<void> IptablesRule(std::string_view action, std::string_view table,
                                std::string_view chain, std::string_view rule) {
  return Engine().IptablesRule(action, table, chain, rule);
}

base::Result<void> IptablesChain(std::string_view action, std::string_view table,
                                 std::string_view chain) {
  return Engine().IptablesChain(action, table, chain);
}

base::Result<void> NftablesRule(std::string_view action, std::string_view family,
                                std::string_view table, std::string_view chain,
                                std::string_view rule) {
  return Engine().NftablesRule(action, family, table, chain, rule);
}

base::Result<void> NftablesChain(std::string_view action, std::string_view family,
                                 std::string_view table, std::string_view chain) {
  return Engine().NftablesChain(action, family, table, chain);
}

}  // namespace zerla::firewallMgmt
