#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/netlink/message.h"
#include "base/result.h"

namespace zerla::netlink {

// A policy-routing rule with the selectors and actions the agent uses; a listed rule that has
// other selectors (addresses, interfaces, ...) keeps them only in the kernel. Calls open their
// own socket in the calling thread's network namespace (thread-safe) and block for one kernel
// round trip.
struct Rule {
  uint8_t family = 2;  // AF_INET
  uint8_t action = 1;  // FR_ACT_* (FR_ACT_TO_TBL)
  uint32_t flags = 0;  // FIB_RULE_* (FIB_RULE_INVERT: the selectors select what they do not match)
  uint32_t table = 0;  // FRA_TABLE when present, else the header's table
  // Absent: the kernel picks one when adding; a listed rule of priority 0 has none either.
  std::optional<uint32_t> priority;
  uint32_t fwmark = 0;             // 0: no mark selector
  std::optional<uint32_t> fwmask;  // the kernel takes all bits when a mark comes without one
  // Routes of this prefix length or shorter found by the lookup are ignored.
  std::optional<uint32_t> suppress_prefixlen;
  // The source-port range selector {start, end}, when the rule has one.
  std::optional<std::pair<uint16_t, uint16_t>> sport_range;
};

// The rules of `family`, in the kernel's order (by priority).
[[nodiscard]] base::Result<std::vector<Rule>> ListRules(uint8_t family);

// Adds `rule`; fails with EEXIST when the kernel holds one equal in every selector and action.
[[nodiscard]] base::Result<void> AddRule(const Rule& rule);
// Deletes the first rule that matches what `rule` sets.
[[nodiscard]] base::Result<void> DeleteRule(const Rule& rule);

// Decoder of one RTM_NEWRULE message and the request (RTM_NEWRULE / RTM_DELRULE) the calls
// send, before the socket fills in the sequence number.
[[nodiscard]] base::Result<Rule> ParseRule(const Message& message);
[[nodiscard]] base::Bytes RuleMessage(uint16_t type, uint16_t flags, const Rule& rule);

}  // namespace zerla::netlink
