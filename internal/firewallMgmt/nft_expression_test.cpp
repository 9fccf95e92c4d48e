/*
 * Checks the expression writer and parser against each other through a complete netlink message,
 * then feeds the parser a hand-built message with a wrongly sized attribute. No kernel is
 * involved: the bytes are built and parsed in memory.
 */
#include "internal/firewallMgmt/nft_expression.h"

#include <gtest/gtest.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include "base/netlink/nfnetlink.h"

namespace zerla::firewallMgmt {
namespace {

// Every kind written into a rule message reads back as the same expression, every field kept.
TEST(NftExpressionTest, EveryKindSurvivesTheWireForm) {
  // Covers the pairs that are easily confused: a meta load and a meta set, and a plain immediate
  // and a verdict, which share one kernel name. NFT_JUMP also checks that a negative kind keeps
  // its sign.
  const std::vector<Expression> exprs = {
      PayloadExpr{.dreg = 1, .base = NFT_PAYLOAD_TRANSPORT_HEADER, .offset = 13, .len = 1},
      MetaExpr{.key = NFT_META_IIFNAME, .reg = 1, .source_register = false},
      MetaExpr{.key = NFT_META_MARK, .reg = 1, .source_register = true},
      CmpExpr{.op = NFT_CMP_NEQ, .reg = 1, .data = {0, 0, 0, 0}},
      BitwiseExpr{.sreg = 1, .dreg = 1, .len = 4, .mask = {6, 0, 0, 0}, .xor_value = {0, 0, 0, 0}},
      CtExpr{.key = NFT_CT_STATE, .reg = 1},
      ImmediateExpr{.reg = 1, .data = {0x10, 0, 0, 0}},
      VerdictExpr{.kind = NF_DROP, .chain = ""},
      VerdictExpr{.kind = NFT_JUMP, .chain = "ZERLAAGENT"},
      MasqueradeExpr{},
      OtherExpr{.name = "counter"},
  };
  netlink::MessageBuilder builder =
      netlink::NfMessage(NFNL_SUBSYS_NFTABLES, NFT_MSG_NEWRULE, NFPROTO_INET, 0);
  // A second attribute beside the expressions makes the parser find its list by type.
  builder.PutString(NFTA_RULE_TABLE, "fw4");
  AppendExpressions(builder, exprs);
  base::Bytes wire = std::move(builder).Finish();

  auto msgs = netlink::ParseMessages(wire);
  ASSERT_TRUE(msgs.has_value());
  // The attributes start after the fixed nfnetlink header, so parsing has to skip it.
  auto attrs = msgs->at(0).Attributes(netlink::kNfGenHeaderSize);
  ASSERT_TRUE(attrs.has_value());
  auto parsed = ParseExpressions(*attrs);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  // A fatal check, because the loop below indexes `parsed` by the size of `exprs`.
  ASSERT_EQ(parsed->size(), exprs.size());
  for (size_t i = 0; i < exprs.size(); ++i) {
    SCOPED_TRACE(i);
    // Variant equality compares the alternative as well as the fields, so a verdict read back as
    // an ImmediateExpr would fail.
    EXPECT_TRUE((*parsed)[i] == exprs[i]);
  }
}

TEST(NftExpressionTest, MalformedExpressionsAreErrors) {
  netlink::MessageBuilder builder =
      netlink::NfMessage(NFNL_SUBSYS_NFTABLES, NFT_MSG_NEWRULE, NFPROTO_INET, 0);
  size_t list = builder.BeginNested(NFTA_RULE_EXPRESSIONS);
  size_t elem = builder.BeginNested(NFTA_LIST_ELEM);
  builder.PutString(NFTA_EXPR_NAME, "payload");
  size_t data = builder.BeginNested(NFTA_EXPR_DATA);
  builder.PutU8(NFTA_PAYLOAD_OFFSET, 2);  // one byte where the kernel writes four
  builder.EndNested(data).EndNested(elem).EndNested(list);
  base::Bytes wire = std::move(builder).Finish();
  auto attrs = netlink::ParseMessages(wire)->at(0).Attributes(netlink::kNfGenHeaderSize);
  auto parsed = ParseExpressions(*attrs);
  ASSERT_FALSE(parsed.has_value());
  // ParseExpressions puts the expression's name in front of the attribute error, and 3 is the
  // number of NFTA_PAYLOAD_OFFSET.
  EXPECT_EQ(parsed.error().Message(), "payload expression: attribute 3: need 4 bytes, have 1");
}

}  // namespace
}  // namespace zerla::firewallMgmt
