/*
 * Answers whether chains and rules are on the host by asking the host afresh on each call. The
 * iptables checks pass the question to a driver, while the nftables checks fetch listings and
 * search them, translating the wanted rule into nftables form before comparing.
 * VerifyAllTrackedRules runs these checks over the engine's tracking tables and collects a text
 * for each item that was not found.
 */
#include "internal/firewallMgmt/verify.h"

#include <fmt/format.h>

#include "internal/firewallMgmt/iptables_driver.h"
#include "internal/firewallMgmt/nft_client.h"
#include "internal/firewallMgmt/nft_translate.h"
#include "internal/firewallMgmt/rule_words.h"

namespace zerla::firewallMgmt {

bool verifyIptablesChain(std::string_view table, std::string_view chain) {
  auto driver = IptablesDriver::Create();
  if (!driver) return false;
  auto exists = driver->ChainExists(table, chain);
  // The result holds either an error or an answer; both an error and a "no" end up as false.
  return exists && *exists;
}

bool verifyIptablesRule(std::string_view table, std::string_view chain, std::string_view rule) {
  auto driver = IptablesDriver::Create();
  if (!driver) return false;
  auto words = SplitRuleWords(rule);
  if (!words) return false;
  auto exists = driver->Exists(table, chain, *words);
  return exists && *exists;
}

bool verifyNftablesChain(std::string_view family, std::string_view table, std::string_view chain) {
  auto family_number = MapFamily(family);
  if (!family_number) return false;
  auto chains = ListChains();
  return chains && FindChain(*chains, *family_number, table, chain) != nullptr;
}

bool verifyNftablesRule(std::string_view family, std::string_view table, std::string_view chain,
                        std::string_view rule) {
  auto family_number = MapFamily(family);
  if (!family_number) return false;
  auto chains = ListChains();
  if (!chains) return false;
  // The lookup result is a pointer, so `chains` is kept in a local that outlives every use of
  // `found`.
  const NftChain* found = FindChain(*chains, *family_number, table, chain);
  if (found == nullptr) return false;
  auto listed = ListRules(*found);
  if (!listed) return false;
  auto candidate = createNftablesRule(*found, rule);
  // Two separate outcomes are ruled out here: the translation failed, or it succeeded but yielded
  // no rule. Only past this check may `**candidate` be read.
  if (!candidate || !candidate->has_value()) return false;
  for (const NftRule& existing : *listed) {
    // The comparison is between rule structures, not texts, so the tracked iptables wording need
    // not resemble what nft prints.
    if (rulesMatch(&existing, &**candidate)) return true;
  }
  return false;
}

Verification VerifyAllTrackedRules(const RuleEngine& engine) {
  // Held until the function returns, because the loops keep references into the engine's tables
  // while the host is being queried.
  auto lock = engine.ReadLock();
  const TrackingTables& tables = engine.Tables();
  std::vector<std::string> missing;
  // The maps are unordered, so the order of missing items within one kind is unspecified; only the
  // order of the four kinds is fixed.
  for (const auto& [key, c] : tables.iptables_chains) {
    if (!verifyIptablesChain(c.Table, c.Chain)) {
      missing.push_back(fmt::format("iptables chain {}:{}", c.Table, c.Chain));
    }
  }
  for (const auto& [key, r] : tables.iptables_rules) {
    if (!verifyIptablesRule(r.Table, r.Chain, r.Rule)) {
      missing.push_back(fmt::format("iptables rule {}:{}:{}", r.Table, r.Chain, r.Rule));
    }
  }
  for (const auto& [key, c] : tables.nftables_chains) {
    if (!verifyNftablesChain(c.Family, c.Table, c.Chain)) {
      missing.push_back(fmt::format("nftables chain {}:{}:{}", c.Family, c.Table, c.Chain));
    }
  }
  for (const auto& [key, r] : tables.nftables_rules) {
    if (!verifyNftablesRule(r.Family, r.Table, r.Chain, r.RuleSpec)) {
      missing.push_back(
          fmt::format("nftables rule {}:{}:{}:{}", r.Family, r.Table, r.Chain, r.RuleSpec));
    }
  }
  // Members are initialised in the order written, so `missing.empty()` is read before the vector
  // is moved from.
  return Verification{.all_present = missing.empty(), .missing = std::move(missing)};
}

}  // namespace zerla::firewallMgmt
