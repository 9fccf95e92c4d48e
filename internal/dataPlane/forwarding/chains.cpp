/*
 * Describes the data plane's packet-filter setup as data and lets the rule engine apply or undo
 * it. Stages turns the interface, the masquerade sources and the SNAT switch into three stages,
 * filter, mangle and nat, each a target table with an ordered list of steps. AddRulesToTables runs
 * the steps as listed; RemoveRulesFromTables rebuilds the list from its own arguments and deletes
 * by kind. Both must get the same arguments, because a rule is deleted by the text it was added
 * with.
 */
#include "internal/dataPlane/forwarding/chains.h"

#include <sys/socket.h>

#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/firewallMgmt/nftables_rules.h"
#include "internal/logger/logger.h"
#include "internal/network/cidr.h"

namespace zerla::forwarding {

namespace {

constexpr std::string_view kPrefix = "ZERLAAGENT-DP-";
// Marks traffic that leaves the tunnel through the device and is forwarded on.
constexpr std::string_view kMark = "10002";

std::string Chain(std::string_view name) { return fmt::format("{}{}", kPrefix, name); }

// Where a stage's chains live: the nftables table inet fw4, or an iptables table.
struct Target {
  // Picks the engine's back-end for both operations below; the inet family is named only for
  // nftables.
  bool nft = false;
  std::string table;

  base::Result<void> ChainOp(firewallMgmt::RuleEngine& engine, std::string_view action,
                             std::string_view chain) const {
    return nft ? engine.NftablesChain(action, "inet", table, chain)
               : engine.IptablesChain(action, table, chain);
  }
  // The rule text is handed on unchanged in iptables syntax, for nftables as well.
  base::Result<void> RuleOp(firewallMgmt::RuleEngine& engine, std::string_view action,
                            std::string_view chain, std::string_view rule) const {
    return nft ? engine.NftablesRule(action, "inet", table, chain, rule)
               : engine.IptablesRule(action, table, chain, rule);
  }
};

// The kind decides how a step is added (chain made, rule appended, jump put first) and in which
// pass it is removed.
enum class Kind { kChain, kRule, kJump };

// One installation step: a chain of ours; a rule appended to `chain`; or a jump to `rule`
// (a chain of ours) put at the head of the host's `chain`.
struct Step {
  Kind kind;
  std::string chain;
  std::string rule;
};

struct Stage {
  Target target;
  std::vector<Step> steps;  // in installation order
};

// The entries that are IPv4 networks, as the parser writes them back: a text with words of its
// own ("0/0 -j ACCEPT") must never reach a rule.
std::vector<std::string> MasqueradeSources(std::span<const std::string> entries,
                                           std::string_view fn) {
  // Adding and removing both go through this function, so an entry gives the same source text each
  // time and the delete finds its rule.
  std::vector<std::string> sources;
  for (const std::string& entry : entries) {
    auto cidr = network::ParseCIDR(entry);
    if (!cidr || cidr->family != AF_INET) {
      Log(fn).Warn("skipping masquerade subnet \"{}\": not an IPv4 CIDR", entry);
      continue;
    }
    sources.push_back(cidr->NetworkString());
  }
  return sources;
}

std::vector<Stage> Stages(std::string_view iface, const std::vector<std::string>& sources,
                          bool snat_enabled) {
  const bool fw4 = firewallMgmt::CheckFW4Support();
  // Chain names are separate in each table, so the filter and mangle stages can both use
  // "ZERLAAGENT-DP-FORWARD" and "ZERLAAGENT-DP-OUTPUT".
  const std::string input = Chain("INPUT"), output = Chain("OUTPUT"), forward = Chain("FORWARD");
  const std::string masq(kMasqueradeChain);
  const std::string in_iface = fmt::format("-i {} -j ACCEPT", iface);
  const std::string out_iface = fmt::format("-o {} -j ACCEPT", iface);
  // Matches TCP packets with SYN set and RST clear, the ones that carry the MSS option, and lowers
  // it to what the path MTU allows, so that segments fit the tunnel.
  const std::string clamp =
      fmt::format("-o {} -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu", iface);

  // Chains come first because rules and jumps need them to exist. The jumps come last, so host
  // traffic enters a chain only after its rules have been tried.
  Stage filter{.target = {.nft = fw4, .table = fw4 ? "fw4" : "filter"},
               .steps = {{Kind::kChain, input, ""},
                         {Kind::kChain, output, ""},
                         {Kind::kChain, forward, ""},
                         {Kind::kRule, input, in_iface},
                         {Kind::kRule, output, out_iface},
                         {Kind::kRule, forward, in_iface},
                         {Kind::kRule, forward, out_iface},
                         {Kind::kJump, fw4 ? "input" : "INPUT", input},
                         {Kind::kJump, fw4 ? "output" : "OUTPUT", output},
                         {Kind::kJump, fw4 ? "forward" : "FORWARD", forward}}};
  // This stage uses iptables even on fw4 hosts. The order of the forward rules matters: MARK does
  // not end the walk, so a packet from the interface is first marked 10002 and then accepted by
  // the next rule, which looks for that mark.
  Stage mangle{
      .target = {.nft = false, .table = "mangle"},
      .steps = {{Kind::kChain, forward, ""},
                {Kind::kChain, output, ""},
                {Kind::kRule, forward, clamp},
                {Kind::kRule, output, clamp},
                {Kind::kRule, forward, fmt::format("-i {} -j MARK --set-xmark {}", iface, kMark)},
                {Kind::kRule, forward, fmt::format("-m mark --mark {} -j ACCEPT", kMark)},
                {Kind::kJump, "FORWARD", forward},
                {Kind::kJump, "OUTPUT", output}}};
  // The jump may stand before the masquerade rules, since it only needs the chain itself to exist.
  Stage nat{.target = {.nft = false, .table = "nat"},
            .steps = {{Kind::kChain, masq, ""}, {Kind::kJump, "POSTROUTING", masq}}};
  for (const std::string& source : sources) {
    nat.steps.push_back(
        {Kind::kRule, masq, fmt::format("-s {} -o {} -j MASQUERADE", source, iface)});
  }
  // Relies on the mark set in the mangle stage: forwarded packets pass FORWARD before POSTROUTING,
  // so they already carry it here. The rule names no interface and so applies wherever the packet
  // leaves.
  if (snat_enabled) {
    nat.steps.push_back({Kind::kRule, masq, fmt::format("-m mark --mark {} -j MASQUERADE", kMark)});
  }
  return {std::move(filter), std::move(mangle), std::move(nat)};
}

// Shared by adding and removing, so that the jump is deleted with the text it was inserted with.
std::string JumpTo(std::string_view chain) { return fmt::format("-j {}", chain); }

}  // namespace

base::Result<void> AddRulesToTables(firewallMgmt::RuleEngine& engine, std::string_view iface,
                                    std::span<const std::string> masquerade_subnet,
                                    bool snat_enabled) {
  constexpr std::string_view kFn = "add_rules_to_tables";
  const auto sources = MasqueradeSources(masquerade_subnet, kFn);
  for (const Stage& stage : Stages(iface, sources, snat_enabled)) {
    for (const Step& step : stage.steps) {
      if (step.kind == Kind::kChain) {
        // A missing chain would make its rules and the jump to it fail too, so this error ends the
        // call, and later stages are not started.
        if (auto made = stage.target.ChainOp(engine, "add", step.chain); !made) {
          return std::unexpected(
              stage.target.nft
                  ? base::Errorf("failed to create nftables chain: {}", made.error())
                  : base::Errorf("failed to create or ensure chain exists: {}", made.error()));
        }
        continue;
      }
      const bool jump = step.kind == Kind::kJump;
      const std::string rule = jump ? JumpTo(step.rule) : step.rule;
      // Jumps go to the head of the host's chain, so they are reached before the rules already
      // there. Our own rules are appended and keep the order of the list.
      if (auto added = stage.target.RuleOp(engine, jump ? "insertfirst" : "add", step.chain, rule);
          !added) {
        // One refused rule, such as one whose match the host lacks, must not keep the others out.
        Log(kFn).Warn("failed to add rule \"{}\" to {} {}: {}", rule, stage.target.table,
                      step.chain, added.error());
      }
    }
  }
  return {};
}

base::Result<void> AddRulesToTables(std::string_view iface,
                                    std::span<const std::string> masquerade_subnet,
                                    bool snat_enabled) {
  return AddRulesToTables(firewallMgmt::Engine(), iface, masquerade_subnet, snat_enabled);
}

base::Result<void> RemoveRulesFromTables(firewallMgmt::RuleEngine& engine, std::string_view iface,
                                         std::span<const std::string> masquerade_subnet,
                                         bool snat_enabled) {
  const auto sources = MasqueradeSources(masquerade_subnet, "remove_rules_from_tables");
  // Per stage: rules, then jumps, then chains, since a chain is only deleted once nothing
  // jumps to it and it is empty. Failures (mostly what is gone already) are skipped.
  for (const Stage& stage : Stages(iface, sources, snat_enabled)) {
    // With two sources and SNAT on, the nat stage deletes three rules, then the jump from
    // POSTROUTING, then the chain, whatever their order in the list.
    for (Kind kind : {Kind::kRule, Kind::kJump, Kind::kChain}) {
      for (const Step& step : stage.steps) {
        if (step.kind != kind) continue;
        if (kind == Kind::kChain) {
          (void)stage.target.ChainOp(engine, "delete", step.chain);
        } else {
          (void)stage.target.RuleOp(engine, "delete", step.chain,
                                    kind == Kind::kJump ? JumpTo(step.rule) : step.rule);
        }
      }
    }
  }
  return {};
}

base::Result<void> RemoveRulesFromTables(std::string_view iface,
                                         std::span<const std::string> masquerade_subnet,
                                         bool snat_enabled) {
  return RemoveRulesFromTables(firewallMgmt::Engine(), iface, masquerade_subnet, snat_enabled);
}

}  // namespace zerla::forwarding
