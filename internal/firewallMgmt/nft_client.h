#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/netlink/nfnetlink.h"
#include "base/result.h"
#include "internal/firewallMgmt/nft_expression.h"

namespace zerla::firewallMgmt {

// The nftables objects as listed from the kernel. Families carry the netlink numbers.
struct NftTable {
  uint8_t family = 0;
  std::string name;
};

struct NftChain {
  uint8_t family = 0;
  std::string table;
  std::string name;
};

struct NftRule {
  uint8_t family = 0;
  std::string table;
  std::string chain;
  uint64_t handle = 0;  // set for listed rules; the kernel picks it for new ones
  std::vector<Expression> exprs;
};

// "ip", "ip6" and "inet" to their netlink family; anything else is "unsupported family: %s".
[[nodiscard]] base::Result<uint8_t> MapFamily(std::string_view family);

// Each listing opens its own netlink connection in the caller's network namespace and closes it.
[[nodiscard]] base::Result<std::vector<NftTable>> ListTables();
[[nodiscard]] base::Result<std::vector<NftChain>> ListChains();
[[nodiscard]] base::Result<std::vector<NftRule>> ListRules(const NftChain& chain);
// The ruleset's generation, for the consistency check of a later commit.
[[nodiscard]] base::Result<uint32_t> GetGeneration();

// The first chain of that name in a table of that name and family, or nullptr.
[[nodiscard]] const NftChain* FindChain(const std::vector<NftChain>& chains, uint8_t family,
                                        std::string_view table, std::string_view name);

// Changes queued for one commit; Commit() opens its own connection and sends one batch.
class NftBatch {
 public:
  NftBatch();

  // The generation the queued changes rest on; a commit after another change is refused.
  void SetGeneration(uint32_t generation) { batch_.SetGeneration(generation); }

  // A regular chain: no hook, type, priority or policy.
  void AddChain(uint8_t family, std::string_view table, std::string_view name);
  void FlushChain(const NftChain& chain);
  void DeleteChain(const NftChain& chain);
  void AppendRule(const NftChain& chain, const std::vector<Expression>& exprs);
  void InsertRuleFirst(const NftChain& chain, const std::vector<Expression>& exprs);
  // Inserts a rule just before the listed rule `next`.
  void InsertRuleBefore(const NftRule& next, const std::vector<Expression>& exprs);
  // Deletes a listed rule by its kernel handle.
  void DeleteRule(const NftRule& rule);

  [[nodiscard]] base::Result<void> Commit() const;

 private:
  netlink::Batch batch_;
};

}  // namespace zerla::firewallMgmt
