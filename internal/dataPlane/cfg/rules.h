#pragma once

// The environment rules and the user forwarding rules. Nothing here logs.

#include <vector>

#include "base/result.h"
#include "internal/dataPlane/cfg/records.h"

namespace zerla::cfg {

// Replaces the stored rules with `rules`, in their order. The first failing insert (a second
// rule of one name, say) is returned; the rules before it stay stored.
[[nodiscard]] base::Result<std::vector<EnvRule>> UpdateEnvRules(const std::vector<EnvRule>& rules);
// In stored order; none when they cannot be read.
[[nodiscard]] std::vector<EnvRule> GetEnvRules();

// The stored forwarding rules in stored order; none when they cannot be read. The system writes
// none itself: whatever is found is loaded when the data plane is built.
[[nodiscard]] ForwardingRuleList GetForwardingRuleList();

}  // namespace zerla::cfg
