#include "internal/firewallMgmt/reapply.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/select.h"
#include "internal/firewallMgmt/iptables_rules.h"
#include "internal/firewallMgmt/nftables_rules.h"
#include "internal/firewallMgmt/verify.h"

namespace zerla::firewallMgmt {

namespace {

std::string_view ActionOf(const std::string& insert_type) {
  return insert_type.empty() ? std::string_view("add") : std::string_view(insert_type);
}

}  // namespace

base::Result<void> ReapplyTrackedRulesInternal(const RuleEngine& engine) {
  auto lock = engine.ReadLock();
  const TrackingTables& tables = engine.Tables();
  std::vector<std::string> failures;
  for (const auto& [key, c] : tables.iptables_chains) {
    if (auto ok = iptablesChainInternal("add", c.Table, c.Chain); !ok) {
      failures.push_back(
          fmt::format("Failed to reapply iptables chain {}:{} - {}", c.Table, c.Chain, ok.error()));
    }
  }
  for (const auto& [key, r] : tables.iptables_rules) {
    const std::string_view action = ActionOf(r.InsertType);
    if (auto ok = iptablesRuleInternal(action, r.Table, r.Chain, r.Rule); !ok) {
      failures.push_back(fmt::format("Failed to reapply iptables rule {}:{}:{} ({}) - {}", r.Table,
                                     r.Chain, r.Rule, action, ok.error()));
    }
  }
  for (const auto& [key, c] : tables.nftables_chains) {
    if (auto ok = nftablesChainInternal("add", c.Family, c.Table, c.Chain); !ok) {
      failures.push_back(fmt::format("Failed to reapply nftables chain {}:{}:{} - {}", c.Family,
                                     c.Table, c.Chain, ok.error()));
    }
  }
  for (const auto& [key, r] : tables.nftables_rules) {
    const std::string_view action = ActionOf(r.InsertType);
    if (auto ok = nftablesRuleInternal(action, r.Family, r.Table, r.Chain, r.RuleSpec); !ok) {
      failures.push_back(fmt::format("Failed to reapply nftables rule {}:{}:{}:{} ({}) - {}",
                                     r.Family, r.Table, r.Chain, r.RuleSpec, action, ok.error()));
    }
  }
  if (failures.empty()) return {};
  return std::unexpected(base::Error(
      fmt::format("errors occurred while reapplying rules: {}", fmt::join(failures, "; "))));
}

ReapplyOutcome ReapplyTrackedRules(const base::Context& ctx, const RuleEngine& engine,
                                   base::Clock& clock) {
  for (int attempt = 1;; ++attempt) {
    auto applied = ReapplyTrackedRulesInternal(engine);
    std::vector<std::string> missing;
    if (applied) {
      Verification verified = VerifyAllTrackedRules(engine);
      if (verified.all_present) return {.attempts = attempt, .error = std::nullopt};
      missing = std::move(verified.missing);
    }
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
    const bool waited =
        base::Select(ctx).OnDeadline(clock, clock.Now() + kReapplyRetryDelay, [] {}).Wait();
    if (!waited) return {.attempts = attempt, .error = ctx.Cause()};
  }
}

}  // namespace zerla::firewallMgmt
