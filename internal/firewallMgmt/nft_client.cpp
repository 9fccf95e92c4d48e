/*
 * Talks to the kernel's nf_tables over netlink: it lists tables, chains and rules, reads the
 * ruleset generation and sends changes. Each read opens its own socket, and its replies pass
 * through ReadListed, which checks their kind before the attributes are used. NftBatch only queues
 * messages, in call order, until Commit sends them. An edit typically finds its chain with
 * ListChains and FindChain, takes rule handles from ListRules and gives both to a batch; these are
 * snapshots, which a change by another program can make stale.
 */
#include "internal/firewallMgmt/nft_client.h"

#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <fmt/format.h>

namespace zerla::firewallMgmt {

namespace {

using netlink::MessageBuilder;
using netlink::NfMessage;

// The family travels in the netfilter header; NFPROTO_UNSPEC in a listing asks for the objects of
// all families.
MessageBuilder NftMessage(uint8_t type, uint8_t family, uint16_t flags) {
  return NfMessage(NFNL_SUBSYS_NFTABLES, static_cast<uint8_t>(type), family, flags);
}

base::Result<std::vector<netlink::Message>> DumpNft(base::Bytes request) {
  auto sock = netlink::Socket::Open(NETLINK_NETFILTER);
  if (!sock) return std::unexpected(sock.error());
  return sock->Dump(std::move(request));
}

// Attributes and family of one listed object, checked to be of the expected kind.
struct Listed {
  uint8_t family = 0;
  netlink::AttributeList attrs;
};

base::Result<Listed> ReadListed(const netlink::Message& msg, uint8_t expected_type) {
  // A netfilter message type holds the subsystem in its high byte and the message in its low byte:
  // a listed rule is 0x0a06, subsystem 10 and NFT_MSG_NEWRULE 6. The kernel answers GET requests
  // with NEW messages, hence the NEW types that callers expect.
  if ((msg.type & 0xff) != expected_type || (msg.type >> 8) != NFNL_SUBSYS_NFTABLES) {
    return std::unexpected(
        base::Error(fmt::format("unexpected netfilter message type {:#x} in a listing", msg.type)));
  }
  auto family = netlink::NfFamily(msg);
  if (!family) return std::unexpected(family.error());
  auto attrs = msg.Attributes(netlink::kNfGenHeaderSize);
  if (!attrs) return std::unexpected(attrs.error());
  return Listed{.family = *family, .attrs = std::move(*attrs)};
}

// A missing attribute gives an empty string and no error, so callers cannot tell it from an empty
// name.
std::string StringAttr(const netlink::AttributeList& attrs, uint16_t type) {
  const netlink::Attribute* attr = attrs.Find(type);
  return attr == nullptr ? std::string() : attr->String();
}

}  // namespace

// "inet" is a family of its own, not short for the other two: its chains see both IPv4 and IPv6
// packets, and its tables are separate from those of ip and ip6.
base::Result<uint8_t> MapFamily(std::string_view family) {
  if (family == "ip") return NFPROTO_IPV4;
  if (family == "ip6") return NFPROTO_IPV6;
  if (family == "inet") return NFPROTO_INET;
  return std::unexpected(base::Error(fmt::format("unsupported family: {}", family)));
}

base::Result<std::vector<NftTable>> ListTables() {
  auto msgs = DumpNft(NftMessage(NFT_MSG_GETTABLE, NFPROTO_UNSPEC, 0).Finish());
  if (!msgs) return std::unexpected(msgs.error());
  std::vector<NftTable> out;
  for (const netlink::Message& msg : *msgs) {
    auto listed = ReadListed(msg, NFT_MSG_NEWTABLE);
    // One unexpected message fails the whole listing, so a caller does not take a partial list for
    // a complete one.
    if (!listed) return std::unexpected(listed.error());
    out.push_back({.family = listed->family, .name = StringAttr(listed->attrs, NFTA_TABLE_NAME)});
  }
  return out;
}

base::Result<std::vector<NftChain>> ListChains() {
  auto msgs = DumpNft(NftMessage(NFT_MSG_GETCHAIN, NFPROTO_UNSPEC, 0).Finish());
  if (!msgs) return std::unexpected(msgs.error());
  std::vector<NftChain> out;
  for (const netlink::Message& msg : *msgs) {
    auto listed = ReadListed(msg, NFT_MSG_NEWCHAIN);
    if (!listed) return std::unexpected(listed.error());
    out.push_back({.family = listed->family,
                   .table = StringAttr(listed->attrs, NFTA_CHAIN_TABLE),
                   .name = StringAttr(listed->attrs, NFTA_CHAIN_NAME)});
  }
  return out;
}

// Rules keep the order of the kernel's dump, which is their order in the chain, so a rule's
// successor here can serve as next for InsertRuleBefore.
base::Result<std::vector<NftRule>> ListRules(const NftChain& chain) {
  MessageBuilder request = NftMessage(NFT_MSG_GETRULE, chain.family, 0);
  request.PutString(NFTA_RULE_TABLE, chain.table).PutString(NFTA_RULE_CHAIN, chain.name);
  auto msgs = DumpNft(std::move(request).Finish());
  if (!msgs) return std::unexpected(msgs.error());
  std::vector<NftRule> out;
  for (const netlink::Message& msg : *msgs) {
    auto listed = ReadListed(msg, NFT_MSG_NEWRULE);
    if (!listed) return std::unexpected(listed.error());
    NftRule rule{.family = listed->family,
                 .table = StringAttr(listed->attrs, NFTA_RULE_TABLE),
                 .chain = StringAttr(listed->attrs, NFTA_RULE_CHAIN),
                 .handle = 0,
                 .exprs = {}};
    // Older kernels ignore the filter attributes of a rule dump; keep only this chain's rules.
    if (rule.family != chain.family || rule.table != chain.table || rule.chain != chain.name) {
      // Skipping happens before ParseExpressions, so a rule of another chain that cannot be parsed
      // does not fail this listing.
      continue;
    }
    if (const netlink::Attribute* handle = listed->attrs.Find(NFTA_RULE_HANDLE)) {
      // The handle is sent in network byte order. It identifies the rule in DeleteRule and
      // InsertRuleBefore, so an unreadable one is an error.
      auto h = handle->U64Be();
      if (!h) return std::unexpected(base::Wrap(h.error(), "rule handle"));
      rule.handle = *h;
    }
    auto exprs = ParseExpressions(listed->attrs);
    if (!exprs) return std::unexpected(exprs.error());
    rule.exprs = std::move(*exprs);
    out.push_back(std::move(rule));
  }
  return out;
}

// The kernel changes this number with each committed change of the ruleset, so two readings that
// differ show that something changed between them.
base::Result<uint32_t> GetGeneration() {
  auto sock = netlink::Socket::Open(NETLINK_NETFILTER);
  if (!sock) return std::unexpected(sock.error());
  auto replies = sock->Request(NftMessage(NFT_MSG_GETGEN, NFPROTO_UNSPEC, 0).Finish());
  if (!replies) return std::unexpected(replies.error());
  for (const netlink::Message& msg : *replies) {
    auto listed = ReadListed(msg, NFT_MSG_NEWGEN);
    if (!listed) return std::unexpected(listed.error());
    // The first answer that carries an id decides; answers without one are passed over.
    if (const netlink::Attribute* id = listed->attrs.Find(NFTA_GEN_ID)) return id->U32Be();
  }
  return std::unexpected(base::Error("no ruleset generation in the kernel's answer"));
}

// The pointer leads into the given vector and is valid only as long as that vector lives
// unchanged; nullptr means no match. The family is compared too, because the same table and chain
// names may exist in several families.
const NftChain* FindChain(const std::vector<NftChain>& chains, uint8_t family,
                          std::string_view table, std::string_view name) {
  for (const NftChain& chain : chains) {
    if (chain.family == family && chain.table == table && chain.name == name) return &chain;
  }
  return nullptr;
}

NftBatch::NftBatch() : batch_(NFNL_SUBSYS_NFTABLES) {}

void NftBatch::AddChain(uint8_t family, std::string_view table, std::string_view name) {
  // NLM_F_CREATE without NLM_F_EXCL makes an existing chain no error. No hook is sent, so a new
  // chain is a regular one, reached only by jumps from other chains.
  MessageBuilder msg = NftMessage(NFT_MSG_NEWCHAIN, family, NLM_F_CREATE);
  msg.PutString(NFTA_CHAIN_TABLE, table).PutString(NFTA_CHAIN_NAME, name);
  batch_.Add(std::move(msg).Finish());
}

void NftBatch::FlushChain(const NftChain& chain) {
  // A rule deletion naming only the chain removes all of its rules.
  MessageBuilder msg = NftMessage(NFT_MSG_DELRULE, chain.family, 0);
  msg.PutString(NFTA_RULE_TABLE, chain.table).PutString(NFTA_RULE_CHAIN, chain.name);
  batch_.Add(std::move(msg).Finish());
}

// The kernel refuses to delete a chain that other rules still jump to, so those jumps have to be
// deleted earlier, at the latest in the same batch.
void NftBatch::DeleteChain(const NftChain& chain) {
  MessageBuilder msg = NftMessage(NFT_MSG_DELCHAIN, chain.family, 0);
  msg.PutString(NFTA_CHAIN_TABLE, chain.table).PutString(NFTA_CHAIN_NAME, chain.name);
  batch_.Add(std::move(msg).Finish());
}

// Successive calls keep their order: appending A and then B leaves A before B.
void NftBatch::AppendRule(const NftChain& chain, const std::vector<Expression>& exprs) {
  MessageBuilder msg = NftMessage(NFT_MSG_NEWRULE, chain.family, NLM_F_CREATE | NLM_F_APPEND);
  msg.PutString(NFTA_RULE_TABLE, chain.table).PutString(NFTA_RULE_CHAIN, chain.name);
  AppendExpressions(msg, exprs);
  batch_.Add(std::move(msg).Finish());
}

// Successive calls reverse their order: inserting A and then B leaves B at the head and A behind
// it.
void NftBatch::InsertRuleFirst(const NftChain& chain, const std::vector<Expression>& exprs) {
  // Without NLM_F_APPEND and without a position the kernel puts the rule at the head.
  MessageBuilder msg = NftMessage(NFT_MSG_NEWRULE, chain.family, NLM_F_CREATE);
  msg.PutString(NFTA_RULE_TABLE, chain.table).PutString(NFTA_RULE_CHAIN, chain.name);
  AppendExpressions(msg, exprs);
  batch_.Add(std::move(msg).Finish());
}

// Successive calls with the same next keep their order: A and then B before N gives A, B, N.
void NftBatch::InsertRuleBefore(const NftRule& next, const std::vector<Expression>& exprs) {
  // A position without NLM_F_APPEND puts the rule before the rule of that handle.
  MessageBuilder msg = NftMessage(NFT_MSG_NEWRULE, next.family, NLM_F_CREATE);
  msg.PutString(NFTA_RULE_TABLE, next.table)
      .PutString(NFTA_RULE_CHAIN, next.chain)
      .PutU64Be(NFTA_RULE_POSITION, next.handle);
  AppendExpressions(msg, exprs);
  batch_.Add(std::move(msg).Finish());
}

// The handle picks exactly one rule, even among equal copies. Without that attribute the same
// message would empty the chain, as in FlushChain.
void NftBatch::DeleteRule(const NftRule& rule) {
  MessageBuilder msg = NftMessage(NFT_MSG_DELRULE, rule.family, 0);
  msg.PutString(NFTA_RULE_TABLE, rule.table)
      .PutString(NFTA_RULE_CHAIN, rule.chain)
      .PutU64Be(NFTA_RULE_HANDLE, rule.handle);
  batch_.Add(std::move(msg).Finish());
}

// The kernel applies a batch as one transaction: if it refuses one message, none of the changes
// takes effect. Nothing here empties the queue, so the next set of changes needs a new NftBatch.
base::Result<void> NftBatch::Commit() const {
  auto sock = netlink::Socket::Open(NETLINK_NETFILTER);
  if (!sock) return std::unexpected(sock.error());
  return batch_.Commit(*sock);
}

}  // namespace zerla::firewallMgmt
