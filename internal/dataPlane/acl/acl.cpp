/*
 * Stores the access lists and the mode in the database and turns them into mangle rules. The mode
 * picks both the record type of a list and its chain, and templates do the shared work for the two
 * types. A change goes to the database first and to iptables second. Init lays down the chains and
 * the jump before the entries; Close removes jumps and rules before the chains.
 */
#include "internal/dataPlane/acl/acl.h"

#include <fmt/format.h>

#include "base/error.h"
#include "internal/dataPlane/tun/tun.h"
#include "internal/database/handle.h"
#include "internal/firewallMgmt/rule_engine.h"
#include "internal/firewallMgmt/rule_words.h"

namespace zerla::acl {

namespace {

constexpr std::string_view kTable = "mangle";
// PREROUTING runs before the routing decision, so a mark set here can still steer which routing
// table a packet uses.
constexpr std::string_view kHook = "PREROUTING";
constexpr std::string_view kWhiteChain = "ZERLAAGENT-DP-ACL-WL";
constexpr std::string_view kBlackChain = "ZERLAAGENT-DP-ACL-BL";

bool IsMode(std::string_view mode) { return mode == kBlackList || mode == kWhiteList; }

std::string Jump(std::string_view chain) { return fmt::format("-j {}", chain); }

// The end of the white list: a device not listed before it bypasses the tunnel.
std::string BypassRule() { return fmt::format("-j MARK --set-xmark {}", tun::kBypassMark); }

// Applies the rule of one MAC. A black-list entry marks the packet; a white-list entry returns it
// to PREROUTING before the bypass rule at the chain's end. Adding and deleting share one rule text
// because iptables deletes a rule by matching its specification. Another operation does nothing
// and succeeds.
base::Result<void> ruleOperation(std::string_view operation, std::string_view mode,
                                 std::string_view mac) {
  const bool black = mode == kBlackList;
  const std::string_view chain = black ? kBlackChain : kWhiteChain;
  const std::string rule =
      black ? fmt::format("-m mac --mac-source {} -j MARK --set-xmark {}", mac, tun::kBypassMark)
            : fmt::format("-m mac --mac-source {} -j RETURN", mac);
  // The head matters in the white chain: MARK does not end the walk, so an entry behind the bypass
  // rule would return a packet that is already marked.
  if (operation == "add") return firewallMgmt::IptablesRule("insertfirst", kTable, chain, rule);
  if (operation == "delete") return firewallMgmt::IptablesRule("delete", kTable, chain, rule);
  return {};
}

// Moves the one jump from PREROUTING to the chain of `mode`. Failures are left to Init: with
// the data plane down there is no chain to jump to.
void setMode(std::string_view mode) {
  // The other mode's jump goes first, so that after a successful switch one chain is consulted:
  // "white_list" removes the jump to the BL chain, then adds the one to WL.
  const bool black = mode == kBlackList;
  (void)firewallMgmt::IptablesRule("delete", kTable, kHook,
                                   Jump(black ? kWhiteChain : kBlackChain));
  (void)firewallMgmt::IptablesRule("add", kTable, kHook, Jump(black ? kBlackChain : kWhiteChain));
}

base::Result<void> defaultRule() {
  const std::string mode = GetMode();
  // iptables refuses rules in, and jumps to, a chain that does not exist, so both chains are made
  // first.
  for (std::string_view chain : {kWhiteChain, kBlackChain}) {
    if (auto made = firewallMgmt::IptablesChain("add", kTable, chain); !made) return made;
  }
  (void)firewallMgmt::IptablesRule("add", kTable, kWhiteChain, BypassRule());
  setMode(mode);
  return {};
}

template <typename R>
ACLRule ToRule(const R& row) {
  return ACLRule{.hostname = row.HostName, .ip = row.Ip, .mac = row.Mac};
}

// Both lists keep the host name: the record is filled field by field.
template <typename R>
R ToRow(const ACLRule& rule) {
  R row;
  row.HostName = rule.hostname;
  row.Ip = rule.ip;
  row.Mac = rule.mac;
  return row;
}

template <typename R>
std::vector<ACLRule> ListOf(database::Db& db) {
  std::vector<ACLRule> rules;
  auto rows = db.Find<R>();
  if (!rows) return rules;  // no table yet: nothing listed
  for (const R& row : *rows) rules.push_back(ToRule(row));
  return rules;
}

template <typename R>
base::Result<void> AddTo(std::string_view mode, std::span<const ACLRule> rules) {
  auto db = database::Database();
  if (auto migrated = db->AutoMigrate<R>(); !migrated) return migrated;
  for (const ACLRule& rule : rules) {
    R row = ToRow<R>(rule);
    if (!db->Create(row)) return std::unexpected(base::Error("duplicate mac in the added rules"));
    if (auto applied = ruleOperation("add", mode, rule.mac); !applied) return applied;
  }
  return {};
}

template <typename R>
base::Result<void> DeleteFrom(std::string_view mode, std::span<const std::string> macs) {
  auto db = database::Database();
  // A list never written to has no table yet; it still lists none of these MACs.
  (void)db->AutoMigrate<R>();
  for (const std::string& mac : macs) {
    if (auto deleted = db->HardDelete<R>("mac = ?", {mac}); !deleted) {
      return std::unexpected(deleted.error());
    }
    if (auto removed = ruleOperation("delete", mode, mac); !removed) return removed;
  }
  return {};
}

}  // namespace

// An empty black list bypasses no device, so the fallback leaves the LAN in the tunnel; an empty
// white list would keep it out.
std::string GetMode() {
  auto row = database::Database()->First<ACLModeDB>();
  return row ? row->Mode : std::string(kBlackList);
}

base::Result<void> SetMode(std::string_view mode) {
  if (!IsMode(mode)) return std::unexpected(base::Error("input error"));
  auto db = database::Database();
  // The mode is a single row: the first call creates it, later calls update it by id 1, the id of
  // the table's first row.
  if (!db->First<ACLModeDB>()) {
    (void)db->AutoMigrate<ACLModeDB>();
    ACLModeDB row;
    row.Mode = std::string(mode);
    (void)db->Create(row);
  } else if (auto updated =
                 db->Update<ACLModeDB>("id = ?", {int64_t{1}}, {{"mode", std::string(mode)}});
             !updated) {
    return std::unexpected(updated.error());
  }
  setMode(mode);
  return {};
}

base::Result<ACLRulesOutput> List(std::string_view mode) {
  ACLRulesOutput out{.acl_mode = std::string(mode), .list = {}, .status = true};
  auto db = database::Database();
  if (mode == kBlackList) out.list = ListOf<ACLBlackListDB>(*db);
  if (mode == kWhiteList) out.list = ListOf<ACLWhiteListDB>(*db);
  return out;
}

base::Result<void> Add(std::string_view mode, std::span<const ACLRule> rules) {
  if (!IsMode(mode)) return std::unexpected(base::Error("input error"));
  // These texts reach iptables' command line: a bad one stores nothing.
  for (const ACLRule& rule : rules) {
    if (!firewallMgmt::IsMacAddress(rule.mac)) {
      return std::unexpected(base::Error(fmt::format("invalid mac address \"{}\"", rule.mac)));
    }
  }
  return mode == kBlackList ? AddTo<ACLBlackListDB>(mode, rules)
                            : AddTo<ACLWhiteListDB>(mode, rules);
}

base::Result<void> Delete(std::string_view mode, std::span<const std::string> macs) {
  if (!IsMode(mode)) return std::unexpected(base::Error("input error"));
  return mode == kBlackList ? DeleteFrom<ACLBlackListDB>(mode, macs)
                            : DeleteFrom<ACLWhiteListDB>(mode, macs);
}

base::Result<void> Init() {
  if (auto built = defaultRule(); !built) return built;
  // Both lists are loaded whatever the mode, so SetMode only has to move the jump. Inserting at
  // the head reverses a new chain: stored A, B become rules B, A. The order does not matter, as
  // the entries test different MACs.
  for (std::string_view mode : {kWhiteList, kBlackList}) {
    auto listed = List(mode);
    if (!listed) return std::unexpected(listed.error());
    // A single refused entry leaves the others in force.
    for (const ACLRule& rule : listed->list) (void)ruleOperation("add", mode, rule.mac);
  }
  return {};
}

base::Result<void> Close() {
  // iptables refuses to delete a chain that holds rules or is still a jump target, so jumps and
  // contents go first. Failures are ignored here, as normally just one of the two jumps exists;
  // the deletions below report theirs.
  for (std::string_view chain : {kWhiteChain, kBlackChain}) {
    (void)firewallMgmt::IptablesRule("delete", kTable, kHook, Jump(chain));
    (void)firewallMgmt::IptablesChain("clear", kTable, chain);
  }
  for (std::string_view chain : {kWhiteChain, kBlackChain}) {
    if (auto deleted = firewallMgmt::IptablesChain("delete", kTable, chain); !deleted) {
      return std::unexpected(
          base::Errorf("failed to delete chain {}: {}", chain, deleted.error().Message()));
    }
  }
  return {};
}

}  // namespace zerla::acl
