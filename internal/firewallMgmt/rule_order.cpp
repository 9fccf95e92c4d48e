/*
 * Works out where a missing rule goes back, counting only the present tracked rules on one side of
 * it.
 */
#include "internal/firewallMgmt/rule_order.h"

namespace zerla::firewallMgmt {

size_t InsertPosition(std::span<const ChainRule> rules, size_t missing, size_t host_length) {
  auto present = [](const ChainRule& r) { return r.present; };
  if (rules[missing].at_head) {
    return static_cast<size_t>(
        std::count_if(rules.begin(), rules.begin() + static_cast<ptrdiff_t>(missing), present));
  }
  const auto after = static_cast<size_t>(
      std::count_if(rules.begin() + static_cast<ptrdiff_t>(missing) + 1, rules.end(), present));
  // Clamped to 0, as the unsigned difference would wrap around.
  return host_length >= after ? host_length - after : 0;
}

}  // namespace zerla::firewallMgmt
