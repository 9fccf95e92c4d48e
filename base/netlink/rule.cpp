/*
 * Translates between Rule and the kernel's rule messages, and lists, adds and deletes rules with
 * them. ParseRule reads the fixed header first and then the attributes behind it; RuleMessage
 * writes the same layout. ListRules sends a dump on a socket of its own and decodes the replies,
 * while AddRule and DeleteRule pass an encoded request to Change.
 */
#include "base/netlink/rule.h"

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>

#include <fmt/format.h>

#include "base/netlink/decode.h"
#include "base/netlink/socket.h"

namespace zerla::netlink {

namespace {

// The kernel reports "not set" as all bits on.
constexpr uint32_t kUnsetPrefixlen = 0xffffffff;

}  // namespace

base::Result<Rule> ParseRule(const Message& message) {
  auto header = FixedHeader<fib_rule_hdr>(message, "rule");
  if (!header) return std::unexpected(header.error());
  auto attrs = message.Attributes(sizeof(fib_rule_hdr));
  if (!attrs) return std::unexpected(base::Wrap(attrs.error(), "rule message"));
  Rule rule;
  rule.family = header->family;
  rule.action = header->action;
  rule.flags = header->flags;
  // The attribute wins because the header field holds only eight bits; table 10000 can be read
  // nowhere else.
  rule.table = Raw<uint32_t>(*attrs, FRA_TABLE).value_or(header->table);
  rule.priority = Raw<uint32_t>(*attrs, FRA_PRIORITY);
  rule.fwmark = Raw<uint32_t>(*attrs, FRA_FWMARK).value_or(0);
  // Stays optional, unlike the mark: RuleMessage sends a mask of 0 but leaves out an absent one.
  rule.fwmask = Raw<uint32_t>(*attrs, FRA_FWMASK);
  rule.suppress_prefixlen = Raw<uint32_t>(*attrs, FRA_SUPPRESS_PREFIXLEN);
  // An absent attribute compares unequal and stays absent; 0 is a real value and is kept.
  if (rule.suppress_prefixlen == kUnsetPrefixlen) rule.suppress_prefixlen.reset();
  if (auto range = Raw<fib_rule_port_range>(*attrs, FRA_SPORT_RANGE)) {
    rule.sport_range = std::pair{range->start, range->end};
  }
  return rule;
}

base::Bytes RuleMessage(uint16_t type, uint16_t flags, const Rule& rule) {
  MessageBuilder request(type, flags);
  fib_rule_hdr header{};
  header.family = rule.family;
  header.action = rule.action;
  header.flags = rule.flags;
  // Tables above 255 do not fit the header; the attribute names them.
  header.table = rule.table < 256 ? static_cast<uint8_t>(rule.table) : uint8_t{RT_TABLE_UNSPEC};
  request.FixedHeader(header);
  // Sent for small tables too: 254 goes into both places, 10000 only here with the header at 0.
  request.PutU32(FRA_TABLE, rule.table);
  if (rule.priority) request.PutU32(FRA_PRIORITY, *rule.priority);
  // A mask sends the mark along even when it is 0: mark 0 with mask 0xf0 selects packets whose
  // bits 4 to 7 are clear.
  if (rule.fwmark != 0 || rule.fwmask) request.PutU32(FRA_FWMARK, rule.fwmark);
  if (rule.fwmask) request.PutU32(FRA_FWMASK, *rule.fwmask);
  if (rule.suppress_prefixlen) request.PutU32(FRA_SUPPRESS_PREFIXLEN, *rule.suppress_prefixlen);
  if (rule.sport_range) {
    fib_rule_port_range range{.start = rule.sport_range->first, .end = rule.sport_range->second};
    request.PutBytes(FRA_SPORT_RANGE,
                     base::ByteSpan(reinterpret_cast<const uint8_t*>(&range), sizeof range));
  }
  return std::move(request).Finish();
}

base::Result<std::vector<Rule>> ListRules(uint8_t family) {
  auto sock = Socket::Open(NETLINK_ROUTE);
  if (!sock) return std::unexpected(sock.error());
  MessageBuilder request(RTM_GETRULE, 0);
  fib_rule_hdr header{};
  header.family = family;
  request.FixedHeader(header);
  auto replies = sock->Dump(std::move(request).Finish());
  if (!replies) return std::unexpected(base::Wrap(replies.error(), "rule dump"));
  std::vector<Rule> rules;
  for (const Message& reply : *replies) {
    if (reply.type != RTM_NEWRULE) continue;
    auto rule = ParseRule(reply);
    // One undecodable reply fails the whole call, so the caller does not get a list with a gap.
    if (!rule) return std::unexpected(rule.error());
    if (rule->family == family) rules.push_back(std::move(*rule));
  }
  return rules;
}

base::Result<void> AddRule(const Rule& rule) {
  // NLM_F_EXCL turns an equal existing rule into an error instead of a second copy.
  return Change(NETLINK_ROUTE, RuleMessage(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, rule),
                fmt::format("add rule to table {}", rule.table));
}

base::Result<void> DeleteRule(const Rule& rule) {
  return Change(NETLINK_ROUTE, RuleMessage(RTM_DELRULE, 0, rule),
                fmt::format("delete rule of table {}", rule.table));
}

}  // namespace zerla::netlink
