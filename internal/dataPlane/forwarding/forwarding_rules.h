#pragma once

// The user forwarding rules: their order and the match of a packet against them. Pure
// functions: the data plane keeps the sorted list and replaces it whole.

#include <optional>
#include <string>

#include "base/bytes.h"
#include "internal/dataPlane/cfg/records.h"

namespace zerla::forwarding {

// Descending priority read as a decimal integer; a priority that is none counts as 0. The
// order among equal priorities is not kept.
void SortRulesByPriority(cfg::ForwardingRuleList& rules);

// The next hop of the first rule that matches the packet: a rule with at least one non-empty
// match field, each of which equals the packet's five-tuple text (the protocol in any case).
[[nodiscard]] std::optional<std::string> LookupTable(const cfg::ForwardingRuleList& rules,
                                                     base::ByteSpan packet);

}  // namespace zerla::forwarding
