/*
 * Stores and loads two kinds of rules, each in its own table. Environment rules are replaced as a
 * whole and read back, their condition values packed into one text column by JoinList and unpacked
 * by SplitList; forwarding rules are only read. Both reads migrate first, so a new database yields
 * an empty table instead of a failed query.
 */
#include "internal/dataPlane/cfg/rules.h"

#include "internal/dataPlane/cfg/list_text.h"
#include "internal/dataPlane/cfg/store_ops.h"
#include "internal/dataPlane/cfg/tables.h"
#include "internal/database/handle.h"

namespace zerla::cfg {

base::Result<std::vector<EnvRule>> UpdateEnvRules(const std::vector<EnvRule>& rules) {
  auto db = database::Database();
  (void)db->DropTable<EnvRuleDB>();
  // The drop removed the table, so it has to be created again before the first insert; its row IDs
  // then restart at 1. With empty `rules` the result is an empty table.
  Migrate<EnvRuleDB>(*db);
  for (const EnvRule& rule : rules) {
    EnvRuleDB row{.Name = rule.Name,
                  .MatchCondition = rule.MatchCondition,
                  .ConditionValue = JoinList(rule.ConditionValue),
                  .Action = rule.Action};
    // Names are unique in this table: of office, home, office the third insert fails and the first
    // two stay.
    if (auto stored = db->Create(row); !stored) return std::unexpected(stored.error());
  }
  return rules;
}

std::vector<EnvRule> GetEnvRules() {
  auto db = database::Database();
  Migrate<EnvRuleDB>(*db);
  std::vector<EnvRule> out;
  auto rows = db->Find<EnvRuleDB>();
  // A failed read looks the same to the caller as having no rules.
  if (!rows) return out;
  for (const EnvRuleDB& row : *rows) {
    out.push_back(EnvRule{.Name = row.Name,
                          .MatchCondition = row.MatchCondition,
                          .ConditionValue = SplitList(row.ConditionValue),
                          .Action = row.Action});
  }
  return out;
}

ForwardingRuleList GetForwardingRuleList() {
  auto db = database::Database();
  Migrate<ForwardingRuleDB>(*db);
  ForwardingRuleList out;
  auto rows = db->Find<ForwardingRuleDB>();
  if (!rows) return out;
  for (const ForwardingRuleDB& row : *rows) {
    out.push_back(ForwardingRule{.SrcIpAddr = row.SrcIpAddr,
                                 .DstIpAddr = row.DstIpAddr,
                                 .SrcPort = row.SrcPort,
                                 .DstPort = row.DstPort,
                                 .Protocol = row.Protocol,
                                 .Priority = row.Priority,
                                 .NextHop = row.NextHop});
  }
  return out;
}

}  // namespace zerla::cfg
