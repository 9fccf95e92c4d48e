/*
 * Checks that iptables texts turn into exact lists of nftables expressions, and that two such
 * lists count as equal only when their expressions agree. Small builders assemble the expected
 * expressions. Tables of cases then give createNftablesRule one text and one chain at a time and
 * compare the whole list, order included. A second table holds texts that must be refused, each
 * with a piece of its error message, so that a refusal for the wrong reason fails as well.
 * rulesMatch is tested on rules built by hand, so its cases do not depend on the translation.
 */
#include "internal/firewallMgmt/nft_translate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>

#include <cstring>

namespace zerla::firewallMgmt {
namespace {

using Exprs = std::vector<Expression>;

// The family of the chain changes how an address is translated: inet needs an extra IPv4 test
// first, ip does not, and ip6 refuses an IPv4 address. Table and name only have to reappear in the
// produced rule.
const NftChain kInetChain{.family = NFPROTO_INET, .table = "fw4", .name = "ZERLAAGENT"};
const NftChain kIpChain{.family = NFPROTO_IPV4, .table = "nat", .name = "POSTROUTING"};
const NftChain kIp6Chain{.family = NFPROTO_IPV6, .table = "t6", .name = "c"};

// Copies the value in the machine's own byte order, which is how marks and conntrack states sit in
// a register. Ports and addresses are in network order, so the cases spell them out byte by byte:
// 9131 is 0x23ab and becomes {0x23, 0xab}.
base::Bytes Host32(uint32_t v) {
  base::Bytes out(4);
  std::memcpy(out.data(), &v, 4);
  return out;
}
// Interface names are compared over all 16 bytes, zero padding included, so "lo" does not also
// match "lo0". Names passed here have at most 15 characters, which leaves at least one zero at the
// end.
base::Bytes IfName(std::string_view name) {
  base::Bytes out(16, 0);
  std::memcpy(out.data(), name.data(), name.size());
  return out;
}
Expression Meta(uint32_t key) { return MetaExpr{.key = key, .reg = 1}; }
// With source_register set the expression writes register 1 into the packet's field instead of
// loading the field into the register; this is the half of MARK that changes the packet.
Expression MetaSet(uint32_t key) { return MetaExpr{.key = key, .reg = 1, .source_register = true}; }
Expression Eq(base::Bytes data) { return CmpExpr{.op = NFT_CMP_EQ, .reg = 1, .data = data}; }
// Used after a mask: the result differs from zero as soon as one of the wanted bits is set.
Expression Neq(base::Bytes data) { return CmpExpr{.op = NFT_CMP_NEQ, .reg = 1, .data = data}; }
// The offset counts bytes from the start of the header that `base` selects: 2 in the transport
// header is the destination port, 13 the TCP flags; 12 and 16 in the IPv4 header are the source
// and destination address.
Expression Payload(uint32_t base, uint32_t offset, uint32_t len) {
  return PayloadExpr{.dreg = 1, .base = base, .offset = offset, .len = len};
}
// The kernel computes (register AND mask) XOR xor_value, so a zero xor_value leaves a plain mask.
// Source and destination are the same register, because the comparison that follows reads register
// 1.
Expression Bitwise(base::Bytes mask) {
  return BitwiseExpr{.sreg = 1,
                     .dreg = 1,
                     .len = static_cast<uint32_t>(mask.size()),
                     .mask = mask,
                     .xor_value = base::Bytes(mask.size(), 0)};
}
Expression Accept() { return VerdictExpr{.kind = NF_ACCEPT, .chain = ""}; }
Expression Drop() { return VerdictExpr{.kind = NF_DROP, .chain = ""}; }
// Of the three verdicts built here this one alone needs a chain name; the other two leave it
// empty, and the comparison of the lists covers that field too.
Expression Jump(std::string chain) { return VerdictExpr{.kind = NFT_JUMP, .chain = chain}; }

TEST(CreateNftablesRuleTest, VocabularyRows) {
  // ESTABLISHED is bit 2 and RELATED bit 4, together 6. A packet is in one state at a time, so the
  // masked value is 2 or 4 but not 6; that is why the expected test is "not zero" and not "equal
  // to 6".
  const base::Bytes ct_related_established = Host32(6);
  struct Case {
    const char* rule;
    const NftChain* chain;
    Exprs want;
  };
  // In the flags row the mask 0x06 keeps SYN (0x02) and RST (0x04), and the result must be 0x02:
  // SYN set, RST clear, the other flags ignored. Numbers follow their prefix, so the mark 010 is
  // octal and gives 8, and 0b101 gives 5. A full mask such as /0xffffffff sets the same mark as no
  // mask. The address rows show that a single host needs no Bitwise step, while a network is
  // masked before it is compared.
  const Case cases[] = {
      {"-p tcp --dport 9131 -j ACCEPT",
       &kInetChain,
       {Meta(NFT_META_L4PROTO), Eq({6}), Payload(NFT_PAYLOAD_TRANSPORT_HEADER, 2, 2),
        Eq({0x23, 0xab}), Accept()}},
      {"-p udp --dport 53 -j DROP",
       &kInetChain,
       {Meta(NFT_META_L4PROTO), Eq({17}), Payload(NFT_PAYLOAD_TRANSPORT_HEADER, 2, 2),
        Eq({0x00, 0x35}), Drop()}},
      {"-i lo -j ACCEPT", &kInetChain, {Meta(NFT_META_IIFNAME), Eq(IfName("lo")), Accept()}},
      {"-o dp-tun0 -j ACCEPT",
       &kInetChain,
       {Meta(NFT_META_OIFNAME), Eq(IfName("dp-tun0")), Accept()}},
      // A rule of match options alone accepts what it matches.
      {"-i abcdefghijklmno",
       &kInetChain,
       {Meta(NFT_META_IIFNAME), Eq(IfName("abcdefghijklmno")), Accept()}},
      {"-m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT",
       &kInetChain,
       {CtExpr{.key = NFT_CT_STATE, .reg = 1}, Bitwise(ct_related_established),
        Neq(base::Bytes(4, 0)), Accept()}},
      // One state alone tests only its own bit, so the rule matches no more than iptables'.
      {"-m conntrack --ctstate ESTABLISHED -j ACCEPT",
       &kInetChain,
       {CtExpr{.key = NFT_CT_STATE, .reg = 1}, Bitwise(Host32(2)), Neq(base::Bytes(4, 0)),
        Accept()}},
      {"-m conntrack --ctstate RELATED -j ACCEPT",
       &kInetChain,
       {CtExpr{.key = NFT_CT_STATE, .reg = 1}, Bitwise(Host32(4)), Neq(base::Bytes(4, 0)),
        Accept()}},
      {"-p tcp -m tcp --tcp-flags SYN,RST SYN -j DROP",
       &kInetChain,
       {Meta(NFT_META_L4PROTO), Eq({6}), Payload(NFT_PAYLOAD_TRANSPORT_HEADER, 13, 1),
        Bitwise({0x06}), Eq({0x02}), Drop()}},
      {"-s 10.8.0.0/16 -o eth0 -j MASQUERADE",
       &kIpChain,
       {Payload(NFT_PAYLOAD_NETWORK_HEADER, 12, 4), Bitwise({255, 255, 0, 0}), Eq({10, 8, 0, 0}),
        Meta(NFT_META_OIFNAME), Eq(IfName("eth0")), MasqueradeExpr{}}},
      // Host bits of a network are cleared as iptables does.
      {"-d 192.168.7.9/24 -j ACCEPT",
       &kIpChain,
       {Payload(NFT_PAYLOAD_NETWORK_HEADER, 16, 4), Bitwise({255, 255, 255, 0}),
        Eq({192, 168, 7, 0}), Accept()}},
      // In an inet table the address test first restricts the rule to IPv4.
      {"-s 10.0.0.1 -d 10.0.0.2 -j ACCEPT",
       &kInetChain,
       {Meta(NFT_META_NFPROTO), Eq({NFPROTO_IPV4}), Payload(NFT_PAYLOAD_NETWORK_HEADER, 12, 4),
        Eq({10, 0, 0, 1}), Payload(NFT_PAYLOAD_NETWORK_HEADER, 16, 4), Eq({10, 0, 0, 2}),
        Accept()}},
      {"-m mark --mark 0x10 -j ACCEPT",
       &kInetChain,
       {Meta(NFT_META_MARK), Eq(Host32(0x10)), Accept()}},
      {"-m mark --mark 010 -j ACCEPT", &kInetChain, {Meta(NFT_META_MARK), Eq(Host32(8)), Accept()}},
      {"-i br-lan -j MARK --set-xmark 0x20000/0xffffffff",
       &kInetChain,
       {Meta(NFT_META_IIFNAME), Eq(IfName("br-lan")),
        ImmediateExpr{.reg = 1, .data = Host32(0x20000)}, MetaSet(NFT_META_MARK)}},
      {"-i br-lan -j MARK --set-xmark 0b101",
       &kInetChain,
       {Meta(NFT_META_IIFNAME), Eq(IfName("br-lan")), ImmediateExpr{.reg = 1, .data = Host32(5)},
        MetaSet(NFT_META_MARK)}},
      {"-j ZERLAAGENT", &kInetChain, {Jump("ZERLAAGENT")}},
      {"-j ACCEPT", &kInetChain, {Accept()}},
      // A bare packet-altering target is a rule that does nothing, never an accept.
      {"-j MARK", &kInetChain, {}},
      {"-j TCPMSS", &kInetChain, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto got = createNftablesRule(*c.chain, c.rule);
    // These two checks must end the test, since the lines below read the rule. The outer value
    // says that the text was understood, the inner one that it gives a rule; "-j MARK" passes both
    // with an empty list, while "-m conntrack" passes only the first.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->family, c.chain->family);
    EXPECT_EQ((*got)->table, c.chain->table);
    EXPECT_EQ((*got)->chain, c.chain->name);
    // The comparison is already a bool here, so a failure shows the row's text from the trace but
    // not the two lists.
    EXPECT_TRUE((*got)->exprs == c.want);
  }
}

// Success without a rule is a result of its own, apart from an error. Options with a match but no
// target end in an accept, so a rule made from "-m conntrack", which tests nothing, would accept
// every packet. Blanks alone count as an empty text, although a stray blank next to real words is
// refused.
TEST(CreateNftablesRuleTest, NoRuleForTextsWithoutMatchOrTarget) {
  for (const char* rule : {"", "   ", "-m conntrack", "-m tcp -m udp"}) {
    SCOPED_TRACE(rule);
    auto got = createNftablesRule(kInetChain, rule);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_FALSE(got->has_value());
  }
}

// Every one of these would match more packets (or alter them differently) if a word were
// skipped, so the whole rule is refused.
TEST(CreateNftablesRuleTest, RefusesWhatItCannotTranslateExactly) {
  struct Case {
    const char* rule;
    const NftChain* chain;
    // A piece of the message that names the cause; the rest of the wording may change without
    // breaking the row.
    const char* error;
  };
  // Several rows sit just past a limit: port 65536, the mark 0x100000000, a prefix of 33, and an
  // interface name of 16 characters, which leaves no room for the closing zero. "eth+" is the
  // iptables wildcard for a prefix, which a comparison of all 16 bytes cannot express. Order
  // counts too: --set-xmark is refused ahead of its -j MARK. A port without -p is refused because
  // bytes 2 and 3 would be read from whatever transport header the packet has.
  const Case cases[] = {
      {"! -i lo -j ACCEPT", &kInetChain, "\"!\" is outside the translated vocabulary"},
      {"-p icmp -j ACCEPT", &kInetChain, "protocol \"icmp\" is not tcp or udp"},
      {"-m conntrack --ctstate NEW -j ACCEPT", &kInetChain, "state \"NEW\""},
      {"-m conntrack --ctstate ESTABLISHED,INVALID -j ACCEPT", &kInetChain, "state \"INVALID\""},
      {"-m state --state ESTABLISHED -j ACCEPT", &kInetChain, "module \"state\""},
      {"-m socket -j ACCEPT", &kInetChain, "module \"socket\""},
      {"-p tcp --sport 80 -j ACCEPT", &kInetChain, "\"--sport\" is outside"},
      {"-p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu", &kInetChain,
       "\"--clamp-mss-to-pmtu\" is outside"},
      {"-i eth0 -j TCPMSS", &kInetChain, "target TCPMSS without a translatable action"},
      {"-i eth0 -j MARK", &kInetChain, "target MARK without a translatable action"},
      {"-i eth0 -j MARK --set-xmark 0x1/0xff", &kInetChain, "partial mask"},
      {"--set-xmark 0x1 -j MARK", &kInetChain, "--set-xmark without -j MARK before it"},
      {"-i eth0 -j MARK --set-xmark 0x100000000", &kInetChain, "not an unsigned 32-bit number"},
      {"-m mark --mark 0x1/0xf -j ACCEPT", &kInetChain, "not an unsigned 32-bit number"},
      {"--dport 80 -j ACCEPT", &kInetChain, "--dport without -p tcp or -p udp"},
      {"-p udp --tcp-flags SYN,RST SYN -j DROP", &kInetChain, "--tcp-flags without -p tcp"},
      {"-p tcp --tcp-flags ALL SYN -j DROP", &kInetChain, "is not SYN,RST SYN"},
      {"-p tcp --dport 0 -j ACCEPT", &kInetChain, "not a port from 1 to 65535"},
      {"-p tcp --dport 65536 -j ACCEPT", &kInetChain, "not a port from 1 to 65535"},
      {"-p tcp --dport 80x -j ACCEPT", &kInetChain, "not a port from 1 to 65535"},
      {"-p tcp --dport 1000:2000 -j ACCEPT", &kInetChain, "not a port from 1 to 65535"},
      {"-i eth0;reboot -j ACCEPT", &kInetChain, "is not an interface name"},
      {"-i eth+ -j ACCEPT", &kInetChain, "is not an interface name"},
      {"-i abcdefghijklmnop -j ACCEPT", &kInetChain, "is not an interface name"},
      {"-s 10.0.0.0/33 -j ACCEPT", &kIpChain, "not an IPv4 address or network"},
      {"-s 10.0.0 -j ACCEPT", &kIpChain, "not an IPv4 address or network"},
      {"-d fd00::1 -j ACCEPT", &kIpChain, "not an IPv4 address or network"},
      {"-s 10.0.0.1 -j ACCEPT", &kIp6Chain, "IPv4 -s in an ip6 table"},
      {"-j ACCEPT -j DROP", &kInetChain, "more than one -j"},
      {"-i lo -j", &kInetChain, "-j needs a value"},
      {"-p tcp --tcp-flags SYN,RST", &kInetChain, "--tcp-flags needs a value"},
      {"-i lo  -j ACCEPT", &kInetChain, "unexpected blank"},
      {" -i lo -j ACCEPT", &kInetChain, "unexpected blank"},
      {"-i lo\t-j ACCEPT", &kInetChain, "control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto got = createNftablesRule(*c.chain, c.rule);
    // An error can be read only from a failed result, so a row that is wrongly translated has to
    // stop the test here.
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Message(), testing::HasSubstr(c.error));
  }
}

// A match decides whether a rule is left out as already present and which listed rule is deleted.
// A wrong "true" would therefore drop a needed rule or remove one that belongs to another program.
TEST(RulesMatchTest, ComparesKindAndTheFieldsTheTranslationSets) {
  // Family, table and chain are the same in each row, so the outcome rests on the expressions.
  auto rule = [](Exprs exprs) {
    return NftRule{.family = NFPROTO_INET,
                   .table = "fw4",
                   .chain = "c",
                   .handle = 0,
                   .exprs = std::move(exprs)};
  };
  const NftRule accept_lo = rule({Meta(NFT_META_IIFNAME), Eq(IfName("lo")), Accept()});
  struct Case {
    const char* name;
    NftRule existing;
    NftRule candidate;
    bool want;
  };
  NftRule listed_accept_lo = accept_lo;
  listed_accept_lo.handle = 42;  // the handle is the kernel's, not part of the rule
  // The counter row has a listed rule that accepts the same packets and still must not match,
  // because it holds an expression the translation does not produce. The "set versus load" row
  // differs in source_register alone. Base 1 in the payload rows is the network header, so offsets
  // 12 and 16 tell a source address test from a destination address test.
  const Case cases[] = {
      {"same expressions", listed_accept_lo, accept_lo, true},
      {"extra counter",
       rule({Meta(NFT_META_IIFNAME), Eq(IfName("lo")), OtherExpr{"counter"}, Accept()}), accept_lo,
       false},
      {"other interface", rule({Meta(NFT_META_IIFNAME), Eq(IfName("eth0")), Accept()}), accept_lo,
       false},
      {"meta set versus load", rule({MetaSet(NFT_META_IIFNAME), Eq(IfName("lo")), Accept()}),
       accept_lo, false},
      {"drop versus accept", rule({Meta(NFT_META_IIFNAME), Eq(IfName("lo")), Drop()}), accept_lo,
       false},
      {"jumps to different chains", rule({Jump("A")}), rule({Jump("B")}), false},
      {"jumps to one chain", rule({Jump("A")}), rule({Jump("A")}), true},
      {"two masquerades", rule({MasqueradeExpr{}}), rule({MasqueradeExpr{}}), true},
      {"bitwise mask differs", rule({Bitwise(Host32(2))}), rule({Bitwise(Host32(6))}), false},
      {"immediate data differs", rule({ImmediateExpr{.reg = 1, .data = Host32(1)}}),
       rule({ImmediateExpr{.reg = 1, .data = Host32(2)}}), false},
      {"payload offset differs", rule({Payload(1, 12, 4)}), rule({Payload(1, 16, 4)}), false},
      {"payload and meta", rule({Payload(1, 12, 4)}), rule({Meta(NFT_META_MARK)}), false},
      {"two empty rules", rule({}), rule({}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rulesMatch(&c.existing, &c.candidate), c.want);
  }
  // A missing rule on either side is "no match", so callers may pass a null pointer.
  EXPECT_FALSE(rulesMatch(nullptr, &accept_lo));
  EXPECT_FALSE(rulesMatch(&accept_lo, nullptr));
}

}  // namespace
}  // namespace zerla::firewallMgmt
