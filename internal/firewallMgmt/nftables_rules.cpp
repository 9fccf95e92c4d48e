/*
 * Works out nftables changes from what the kernel lists and queues them in one batch. An operation
 * that changes something maps the family, reads the ruleset generation, looks up the chain and,
 * for rules, the rules in it, and only then queues its change. The Plan functions stop before the
 * commit and leave it to the caller, while the Internal ones commit themselves. The generation
 * travels with the batch, so the listings must stay behind StartPlan in every path that commits.
 */
#include "internal/firewallMgmt/nftables_rules.h"

#include <fmt/format.h>

#include "internal/firewallMgmt/nft_translate.h"

namespace zerla::firewallMgmt {

namespace {

// The generation is read before anything is listed, so a commit computed from listings that
// another program changed in the meantime is refused instead of applied blindly.
base::Result<NftPlan> StartPlan() {
  auto generation = GetGeneration();
  if (!generation) {
    return std::unexpected(
        base::Errorf("failed to read ruleset generation: {}", generation.error()));
  }
  NftPlan plan;
  plan.batch.SetGeneration(*generation);
  return plan;
}

base::Result<std::vector<NftChain>> ListChainsOrFail() {
  auto chains = ListChains();
  if (!chains) return std::unexpected(base::Errorf("failed to list chains: {}", chains.error()));
  return chains;
}

// The chain of that family and table as the kernel lists it.
base::Result<NftChain> FindChainOrFail(uint8_t family, std::string_view table,
                                       std::string_view chain) {
  auto chains = ListChainsOrFail();
  if (!chains) return std::unexpected(chains.error());
  const NftChain* found = FindChain(*chains, family, table, chain);
  if (found == nullptr) {
    return std::unexpected(
        base::Error(fmt::format("chain {} not found in table {}", chain, table)));
  }
  // Returned as a copy, because `found` refers to the local list, which ends with this function.
  return *found;
}

// Takes the planning result as a whole, so a failed plan hands its error on and nothing is sent.
base::Result<void> Commit(base::Result<NftPlan> plan) {
  if (!plan) return std::unexpected(plan.error());
  return plan->batch.Commit();
}

}  // namespace

bool CheckFW4Support() {
  auto tables = ListTables();
  if (!tables) return false;
  for (const NftTable& table : *tables) {
    if (table.name == "fw4") return true;
  }
  return false;
}

base::Result<NftPlan> PlanNftablesChain(std::string_view action, std::string_view family,
                                        std::string_view table, std::string_view chain) {
  auto family_number = MapFamily(family);
  if (!family_number) return std::unexpected(family_number.error());
  auto plan = StartPlan();
  if (!plan) return plan;
  // An unknown action leaves here with a batch that holds only the generation. The family has been
  // checked by then, so a wrong family fails for such an action too.
  if (action != "add" && action != "clear" && action != "delete") return plan;
  auto chains = ListChainsOrFail();
  if (!chains) return std::unexpected(chains.error());
  const NftChain* found = FindChain(*chains, *family_number, table, chain);
  // Each action is queued only where it would change something; repeating it gives an empty batch
  // and success.
  if (action == "add" && found == nullptr) plan->batch.AddChain(*family_number, table, chain);
  if (action == "clear" && found != nullptr) plan->batch.FlushChain(*found);
  if (action == "delete" && found != nullptr) plan->batch.DeleteChain(*found);
  return plan;
}

base::Result<NftPlan> PlanNftablesRule(std::string_view action, std::string_view family,
                                       std::string_view table, std::string_view chain,
                                       std::string_view rule) {
  auto family_number = MapFamily(family);
  if (!family_number) return std::unexpected(family_number.error());
  auto plan = StartPlan();
  if (!plan) return plan;
  // Looked up before the action is examined, so a missing chain is an error here even for
  // "delete", whereas PlanNftablesChain treats it as nothing to do.
  auto found = FindChainOrFail(*family_number, table, chain);
  if (!found) return std::unexpected(found.error());
  if (action != "add" && action != "insertfirst" && action != "delete") return plan;
  auto candidate = createNftablesRule(*found, rule);
  if (!candidate) return std::unexpected(candidate.error());
  // `translated` stays false here. A rule that is already present also leaves the batch empty but
  // sets it, and this is how a caller tells the two apart.
  if (!candidate->has_value()) return plan;
  plan->translated = true;
  auto listed = ListRules(*found);
  // Points into `listed`, so that list has to live until the change is queued. With two equal
  // rules in the chain the first one is taken, and a delete removes just that one.
  const NftRule* match = nullptr;
  if (listed) {
    for (const NftRule& existing : *listed) {
      if (rulesMatch(&existing, &**candidate)) {
        match = &existing;
        break;
      }
    }
  }
  if (action == "delete") {
    if (match != nullptr) plan->batch.DeleteRule(*match);
  } else if (match == nullptr) {
    // Also when the listing failed: a duplicate is better than a missing accept rule.
    if (action == "add") plan->batch.AppendRule(*found, (*candidate)->exprs);
    // Reached only without a match: a copy further down the chain counts as present and is not
    // moved to the front.
    if (action == "insertfirst") plan->batch.InsertRuleFirst(*found, (*candidate)->exprs);
  }
  return plan;
}

base::Result<void> nftablesRuleAtInternal(std::string_view family, std::string_view table,
                                          std::string_view chain, std::string_view rule,
                                          size_t index) {
  auto family_number = MapFamily(family);
  if (!family_number) return std::unexpected(family_number.error());
  auto plan = StartPlan();
  if (!plan) return std::unexpected(plan.error());
  auto found = FindChainOrFail(*family_number, table, chain);
  if (!found) return std::unexpected(found.error());
  auto candidate = createNftablesRule(*found, rule);
  if (!candidate) return std::unexpected(candidate.error());
  if (!candidate->has_value()) return {};
  auto listed = ListRules(*found);
  // The position cannot be found without the listing, so its failure is an error here, unlike in
  // PlanNftablesRule.
  if (!listed) return std::unexpected(base::Errorf("failed to list rules: {}", listed.error()));
  // In a chain of three rules, index 1 goes before the second rule, and index 3 or more goes to
  // the end.
  if (index < listed->size()) {
    plan->batch.InsertRuleBefore((*listed)[index], (*candidate)->exprs);
  } else {
    plan->batch.AppendRule(*found, (*candidate)->exprs);
  }
  return plan->batch.Commit();
}

base::Result<size_t> nftablesRuleCount(std::string_view family, std::string_view table,
                                       std::string_view chain) {
  auto family_number = MapFamily(family);
  if (!family_number) return std::unexpected(family_number.error());
  auto found = FindChainOrFail(*family_number, table, chain);
  if (!found) return std::unexpected(found.error());
  // Nothing is committed, so no generation is read. The count can be outdated when it is used; as
  // an index past the end it makes nftablesRuleAtInternal append.
  auto listed = ListRules(*found);
  if (!listed) return std::unexpected(base::Errorf("failed to list rules: {}", listed.error()));
  return listed->size();
}

base::Result<void> nftablesChainInternal(std::string_view action, std::string_view family,
                                         std::string_view table, std::string_view chain) {
  return Commit(PlanNftablesChain(action, family, table, chain));
}

}  // namespace zerla::firewallMgmt
