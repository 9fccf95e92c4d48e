#pragma once

#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "internal/firewallMgmt/rule_engine.h"

namespace zerla::firewallMgmt {

// Applies every item tracked by `engine` again, under its read lock: iptables chains, iptables
// rules, nftables chains, then nftables rules. A missing rule goes back at its place in its
// chain (see InsertPosition), so one inserted first comes back at the head and several missing
// rules of one chain return in their order. Items already on the host are left alone. A failure
// does not stop the run; all failures come back in one error.
[[nodiscard]] base::Result<void> ReapplyTrackedRulesInternal(const RuleEngine& engine = Engine());

// How many repair attempts one ReapplyTrackedRules makes before it gives up.
inline constexpr int kReapplyAttempts = 5;
inline constexpr base::Duration kReapplyRetryDelay = base::seconds(2);

struct ReapplyOutcome {
  int attempts = 0;
  std::optional<base::Error> error;
};

// Re-applies and verifies until everything tracked is present, at most kReapplyAttempts times,
// kReapplyRetryDelay apart on `clock`. The lock is not held between attempts, so changes made in
// the meantime are part of the next one. Stops early, with ctx's cause, once ctx is done.
[[nodiscard]] ReapplyOutcome ReapplyTrackedRules(const base::Context& ctx,
                                                 const RuleEngine& engine = Engine(),
                                                 base::Clock& clock = base::RealClock());

}  // namespace zerla::firewallMgmt
