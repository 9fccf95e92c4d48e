#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace zerla::firewallMgmt {

// Rules inserted first stand at the head of their chain, the rest were appended.
[[nodiscard]] inline bool AtHead(std::string_view insert_type) {
  return insert_type == "insertfirst";
}

// Puts the tracked rules of one chain (records with InsertType and Order) in the order the
// engine built the chain: those inserted first ahead of the others, the later one first, then
// the appended ones in the order they came.
template <typename Record>
void SortInChainOrder(std::vector<const Record*>& rules) {
  std::sort(rules.begin(), rules.end(), [](const Record* a, const Record* b) {
    const bool a_head = AtHead(a->InsertType), b_head = AtHead(b->InsertType);
    if (a_head != b_head) return a_head;
    return a_head ? a->Order > b->Order : a->Order < b->Order;
  });
}

struct ChainRule {
  bool at_head = false;
  bool present = false;
};

// The 0-based index at which rule `missing` of `rules` (one chain's tracked rules in chain
// order) goes back, when the host's chain now holds `host_length` rules, ours and others'. A
// rule of the head goes after the present ones before it; an appended rule before the present
// ones after it, which all stand at the end; so the rules keep their order whatever else was
// added to the chain at its head or in its middle.
[[nodiscard]] size_t InsertPosition(std::span<const ChainRule> rules, size_t missing,
                                    size_t host_length);

}  // namespace zerla::firewallMgmt
