/*
 * Orders rules by numeric priority and finds a packet's next hop by comparing text. LookupTable
 * takes the list as it stands and stops at the first match, so priorities count only if
 * SortRulesByPriority ran on it before.
 */
#include "internal/dataPlane/forwarding/forwarding_rules.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "internal/dataPlane/tool/five_tuple.h"

namespace zerla::forwarding {

namespace {

int64_t Priority(const cfg::ForwardingRule& rule) {
  std::string_view text = rule.Priority;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number that fits in 64 bits: "5x", an empty text and an overflowing
  // value all give 0, while "-1" is kept and sorts below them.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

bool Matches(const cfg::ForwardingRule& rule, const tool::FiveTuple& tuple) {
  // Empty fields are wildcards below, so without this test a rule with no match field would catch
  // every packet.
  if (rule.SrcIpAddr.empty() && rule.DstIpAddr.empty() && rule.SrcPort.empty() &&
      rule.DstPort.empty() && rule.Protocol.empty()) {
    return false;
  }
  auto field = [](const std::string& want, const std::string& have) {
    // Compared as text, not as a number: "0443" does not match port 443.
    return want.empty() || want == have;
  };
  return field(rule.SrcIpAddr, tuple.src_ip) && field(rule.DstIpAddr, tuple.dst_ip) &&
         field(rule.SrcPort, tuple.src_port) && field(rule.DstPort, tuple.dst_port) &&
         (rule.Protocol.empty() || EqualsIgnoringCase(rule.Protocol, tuple.protocol));
}

}  // namespace

void SortRulesByPriority(cfg::ForwardingRuleList& rules) {
  std::ranges::sort(rules, [](const cfg::ForwardingRule& a, const cfg::ForwardingRule& b) {
    return Priority(a) > Priority(b);
  });
}

std::optional<std::string> LookupTable(const cfg::ForwardingRuleList& rules,
                                       base::ByteSpan packet) {
  if (rules.empty()) return std::nullopt;
  tool::FiveTuple tuple = tool::GetFiveTuple(packet);
  for (const cfg::ForwardingRule& rule : rules) {
    if (Matches(rule, tuple)) return rule.NextHop;
  }
  return std::nullopt;
}

}  // namespace zerla::forwarding
