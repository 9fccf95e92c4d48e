#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string_view>

#include "base/result.h"
#include "base/sync.h"
#include "internal/firewallMgmt/tracking.h"

namespace zerla::firewallMgmt {

// The only way agent subsystems change the host's packet filter. Rules are written in iptables
// syntax for both back-ends; everything applied is tracked so that the watchdog can restore it.
//
// Thread-safe: every operation holds the write lock for its whole run, host commands included,
// so changes of both back-ends are serialised and never overlap a verification, which holds the
// read lock (ReadLock()) while it walks Tables() and calls the *Internal functions.
class RuleEngine {
 public:
  // Actions "add", "insertfirst", "delete"; any other action does nothing and succeeds. The
  // first successful "add" or "insertfirst" fixes the record's InsertType and Order; "delete"
  // forgets the record once the host step succeeded, whether or not the rule was there.
  [[nodiscard]] base::Result<void> IptablesRule(std::string_view action, std::string_view table,
                                                std::string_view chain, std::string_view rule);
  // Actions "add" (tracked also when the chain was already there), "clear" (forgets the chain's
  // tracked rules, keeps the chain's record) and "delete" (forgets the chain's record only).
  [[nodiscard]] base::Result<void> IptablesChain(std::string_view action, std::string_view table,
                                                 std::string_view chain);

  // As the iptables operations, on the nftables table `table` of `family` ("ip", "ip6",
  // "inet") over netlink, one commit per call. Records are stored before the commit: a change
  // the kernel refuses stays tracked (the watchdog retries it), is logged and returns the
  // commit's error. A rule text that translates into no rule succeeds without any change.
  [[nodiscard]] base::Result<void> NftablesRule(std::string_view action, std::string_view family,
                                                std::string_view table, std::string_view chain,
                                                std::string_view rule);
  [[nodiscard]] base::Result<void> NftablesChain(std::string_view action, std::string_view family,
                                                 std::string_view table, std::string_view chain);

  [[nodiscard]] std::shared_lock<base::RWMutex> ReadLock() const { return std::shared_lock(mu_); }
  // Only while holding ReadLock().
  [[nodiscard]] const TrackingTables& Tables() const { return tables_; }

 private:
  mutable base::RWMutex mu_;
  TrackingTables tables_;
  uint64_t last_order_ = 0;  // of the rule tracked last
};

// The process-wide engine, with empty tables at start.
[[nodiscard]] RuleEngine& Engine();

// The process-wide engine's operations.
[[nodiscard]] base::Result<void> IptablesRule(std::string_view action, std::string_view table,
                                              std::string_view chain, std::string_view rule);
[[nodiscard]] base::Result<void> IptablesChain(std::string_view action, std::string_view table,
                                               std::string_view chain);
[[nodiscard]] base::Result<void> NftablesRule(std::string_view action, std::string_view family,
                                              std::string_view table, std::string_view chain,
                                              std::string_view rule);
[[nodiscard]] base::Result<void> NftablesChain(std::string_view action, std::string_view family,
                                               std::string_view table, std::string_view chain);

}  // namespace zerla::firewallMgmt
