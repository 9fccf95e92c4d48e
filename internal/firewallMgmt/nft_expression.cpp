/*
 * Turns rule expressions into the nested netlink attributes of a rule message and back again. On
 * the way out, AppendExpressions wraps an expression in a list element with its kernel name and a
 * data nest, and the variant's alternative selects the PutBody overload. On the way in,
 * ParseExpressions walks the same nesting and ParseOne selects a parser by the name. A new kind
 * therefore needs matching changes in KernelName, PutBody and ParseOne. Numbers travel as
 * big-endian 32-bit attributes, while data values are copied byte for byte, so their byte order is
 * settled by whoever filled them.
 */
#include "internal/firewallMgmt/nft_expression.h"

#include <linux/netfilter/nf_tables.h>

#include <initializer_list>
#include <utility>

#include <fmt/format.h>

namespace zerla::firewallMgmt {

namespace {

using netlink::AttributeList;
using netlink::MessageBuilder;

// The kernel expects a value one level down, as NFTA_DATA_VALUE inside the nest named by `type`;
// ReadData unwraps the same two levels.
void PutData(MessageBuilder& b, uint16_t type, const base::Bytes& value) {
  size_t data = b.BeginNested(type);
  b.PutBytes(NFTA_DATA_VALUE, value);
  b.EndNested(data);
}

void PutBody(MessageBuilder& b, const PayloadExpr& e) {
  b.PutU32Be(NFTA_PAYLOAD_DREG, e.dreg)
      .PutU32Be(NFTA_PAYLOAD_BASE, e.base)
      .PutU32Be(NFTA_PAYLOAD_OFFSET, e.offset)
      .PutU32Be(NFTA_PAYLOAD_LEN, e.len);
}

void PutBody(MessageBuilder& b, const MetaExpr& e) {
  b.PutU32Be(NFTA_META_KEY, e.key);
  // Only one of the two register attributes is written, because its presence is what separates a
  // set from a load. ParseMeta decides by the same presence.
  b.PutU32Be(e.source_register ? NFTA_META_SREG : NFTA_META_DREG, e.reg);
}

void PutBody(MessageBuilder& b, const CmpExpr& e) {
  b.PutU32Be(NFTA_CMP_SREG, e.reg).PutU32Be(NFTA_CMP_OP, e.op);
  PutData(b, NFTA_CMP_DATA, e.data);
}

void PutBody(MessageBuilder& b, const BitwiseExpr& e) {
  b.PutU32Be(NFTA_BITWISE_SREG, e.sreg)
      .PutU32Be(NFTA_BITWISE_DREG, e.dreg)
      .PutU32Be(NFTA_BITWISE_LEN, e.len);
  // The result is (sreg & mask) ^ xor over `len` bytes, so an all-zero xor value leaves a plain
  // AND.
  PutData(b, NFTA_BITWISE_MASK, e.mask);
  PutData(b, NFTA_BITWISE_XOR, e.xor_value);
}

void PutBody(MessageBuilder& b, const CtExpr& e) {
  b.PutU32Be(NFTA_CT_DREG, e.reg).PutU32Be(NFTA_CT_KEY, e.key);
}

void PutBody(MessageBuilder& b, const ImmediateExpr& e) {
  b.PutU32Be(NFTA_IMMEDIATE_DREG, e.reg);
  PutData(b, NFTA_IMMEDIATE_DATA, e.data);
}

// Shares the kernel's "immediate" expression with ImmediateExpr, but the register is fixed and the
// data nest holds a verdict nest in place of a plain value.
void PutBody(MessageBuilder& b, const VerdictExpr& e) {
  b.PutU32Be(NFTA_IMMEDIATE_DREG, NFT_REG_VERDICT);
  size_t data = b.BeginNested(NFTA_IMMEDIATE_DATA);
  size_t verdict = b.BeginNested(NFTA_DATA_VERDICT);
  // Jump-like verdicts are negative: NFT_JUMP is -3 and goes out as 0xfffffffd. ParseImmediate
  // casts the number back to a signed one.
  b.PutU32Be(NFTA_VERDICT_CODE, static_cast<uint32_t>(e.kind));
  // Accept and drop name no chain, so an empty name leaves the attribute out and reads back as
  // empty.
  if (!e.chain.empty()) b.PutString(NFTA_VERDICT_CHAIN, e.chain);
  b.EndNested(verdict);
  b.EndNested(data);
}

// Nothing goes into the body here, yet AppendExpressions still writes the surrounding data nest.
void PutBody(MessageBuilder&, const MasqueradeExpr&) {}
void PutBody(MessageBuilder&, const OtherExpr&) {}

// For an OtherExpr the pointer leads into the expression's own string, so it must not outlive
// `expr`; the other names are literals. An alternative without an overload in Namer fails to
// compile.
const char* KernelName(const Expression& expr) {
  struct Namer {
    const char* operator()(const PayloadExpr&) const { return "payload"; }
    const char* operator()(const MetaExpr&) const { return "meta"; }
    const char* operator()(const CmpExpr&) const { return "cmp"; }
    const char* operator()(const BitwiseExpr&) const { return "bitwise"; }
    const char* operator()(const CtExpr&) const { return "ct"; }
    const char* operator()(const ImmediateExpr&) const { return "immediate"; }
    const char* operator()(const VerdictExpr&) const { return "immediate"; }
    const char* operator()(const MasqueradeExpr&) const { return "masq"; }
    const char* operator()(const OtherExpr& e) const { return e.name.c_str(); }
  };
  return std::visit(Namer{}, expr);
}

// Reads big-endian 32-bit attributes into their fields. Absent attributes read as zero: the
// kernel leaves out what an expression does not use.
base::Result<void> ReadU32s(const AttributeList& a,
                            std::initializer_list<std::pair<uint16_t, uint32_t*>> fields) {
  for (const auto& [type, field] : fields) {
    const netlink::Attribute* attr = a.Find(type);
    if (attr == nullptr) {
      *field = 0;
      continue;
    }
    auto v = attr->U32Be();
    // An attribute that is too short for 32 bits ends the read. Fields handled earlier in the loop
    // keep their new values, so a caller must discard the whole struct on an error.
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  return {};
}

base::Result<void> ReadData(const AttributeList& a, uint16_t type, base::Bytes& out) {
  auto data = a.Nested(type);
  if (!data) return std::unexpected(data.error());
  const netlink::Attribute* value = data->Find(NFTA_DATA_VALUE);
  // A nest without a value gives empty bytes, not an error, and replaces whatever `out` held.
  out = value == nullptr ? base::Bytes{} : value->data;
  return {};
}

// Taken by reference so that `expr` is read only after `read` has filled it.
template <typename E>
base::Result<Expression> Done(const base::Result<void>& read, const E& expr) {
  if (!read) return std::unexpected(read.error());
  return expr;
}

base::Result<Expression> ParsePayload(const AttributeList& a) {
  PayloadExpr e;
  return Done(ReadU32s(a, {{NFTA_PAYLOAD_DREG, &e.dreg},
                           {NFTA_PAYLOAD_BASE, &e.base},
                           {NFTA_PAYLOAD_OFFSET, &e.offset},
                           {NFTA_PAYLOAD_LEN, &e.len}}),
              e);
}

base::Result<Expression> ParseMeta(const AttributeList& a) {
  MetaExpr e;
  // The register that is present decides both the direction and which attribute `reg` is read
  // from.
  e.source_register = a.Find(NFTA_META_SREG) != nullptr;
  uint16_t reg = e.source_register ? NFTA_META_SREG : NFTA_META_DREG;
  return Done(ReadU32s(a, {{NFTA_META_KEY, &e.key}, {reg, &e.reg}}), e);
}

base::Result<Expression> ParseCmp(const AttributeList& a) {
  CmpExpr e;
  if (auto r = ReadData(a, NFTA_CMP_DATA, e.data); !r) return std::unexpected(r.error());
  return Done(ReadU32s(a, {{NFTA_CMP_SREG, &e.reg}, {NFTA_CMP_OP, &e.op}}), e);
}

base::Result<Expression> ParseBitwise(const AttributeList& a) {
  BitwiseExpr e;
  if (auto r = ReadData(a, NFTA_BITWISE_MASK, e.mask); !r) return std::unexpected(r.error());
  if (auto r = ReadData(a, NFTA_BITWISE_XOR, e.xor_value); !r) {
    return std::unexpected(r.error());
  }
  return Done(ReadU32s(a, {{NFTA_BITWISE_SREG, &e.sreg},
                           {NFTA_BITWISE_DREG, &e.dreg},
                           {NFTA_BITWISE_LEN, &e.len}}),
              e);
}

base::Result<Expression> ParseCt(const AttributeList& a) {
  CtExpr e;
  uint16_t reg = a.Find(NFTA_CT_SREG) != nullptr ? NFTA_CT_SREG : NFTA_CT_DREG;
  return Done(ReadU32s(a, {{NFTA_CT_KEY, &e.key}, {reg, &e.reg}}), e);
}

base::Result<Expression> ParseImmediate(const AttributeList& a) {
  uint32_t reg = 0;
  if (auto r = ReadU32s(a, {{NFTA_IMMEDIATE_DREG, &reg}}); !r) return std::unexpected(r.error());
  // The destination register tells the two kinds of immediate apart. NFT_REG_VERDICT is 0, which
  // is also what ReadU32s gives for an absent register, so that case takes the verdict path too.
  if (reg != NFT_REG_VERDICT) {
    ImmediateExpr e{.reg = reg, .data = {}};
    return Done(ReadData(a, NFTA_IMMEDIATE_DATA, e.data), e);
  }
  auto data = a.Nested(NFTA_IMMEDIATE_DATA);
  if (!data) return std::unexpected(data.error());
  auto verdict = data->Nested(NFTA_DATA_VERDICT);
  if (!verdict) return std::unexpected(verdict.error());
  VerdictExpr e;
  uint32_t code = 0;
  if (auto r = ReadU32s(*verdict, {{NFTA_VERDICT_CODE, &code}}); !r) {
    return std::unexpected(r.error());
  }
  e.kind = static_cast<int32_t>(code);
  if (const netlink::Attribute* chain = verdict->Find(NFTA_VERDICT_CHAIN)) {
    e.chain = chain->String();
  }
  return e;
}

base::Result<Expression> ParseOne(const std::string& name, const AttributeList& a) {
  if (name == "payload") return ParsePayload(a);
  if (name == "meta") return ParseMeta(a);
  if (name == "cmp") return ParseCmp(a);
  if (name == "bitwise") return ParseBitwise(a);
  if (name == "ct") return ParseCt(a);
  if (name == "immediate") return ParseImmediate(a);
  if (name == "masq") return MasqueradeExpr{};
  // An unknown name is kept without its body, so listing a rule that holds a counter still
  // succeeds and the expression keeps its place in the list.
  return OtherExpr{.name = name};
}

}  // namespace

void AppendExpressions(MessageBuilder& builder, const std::vector<Expression>& exprs) {
  size_t list = builder.BeginNested(NFTA_RULE_EXPRESSIONS);
  for (const Expression& expr : exprs) {
    size_t elem = builder.BeginNested(NFTA_LIST_ELEM);
    builder.PutString(NFTA_EXPR_NAME, KernelName(expr));
    size_t data = builder.BeginNested(NFTA_EXPR_DATA);
    // The generic lambda is compiled once per alternative, so overload resolution finds the
    // matching PutBody.
    std::visit([&](const auto& e) { PutBody(builder, e); }, expr);
    // Nests close in the reverse order of opening: data, then element, and the list after the
    // loop.
    builder.EndNested(data);
    builder.EndNested(elem);
  }
  builder.EndNested(list);
}

base::Result<std::vector<Expression>> ParseExpressions(const AttributeList& rule_attrs) {
  auto list = rule_attrs.Nested(NFTA_RULE_EXPRESSIONS);
  if (!list) return std::unexpected(list.error());
  std::vector<Expression> out;
  for (const netlink::Attribute& elem : list->all()) {
    if (elem.type != NFTA_LIST_ELEM) continue;
    auto fields = AttributeList::Parse(elem.data);
    if (!fields) return std::unexpected(base::Wrap(fields.error(), "rule expression"));
    const netlink::Attribute* name = fields->Find(NFTA_EXPR_NAME);
    // Without a name there is no way to tell how the body is laid out, so the whole rule is given
    // up and no partial list is returned.
    if (name == nullptr) return std::unexpected(base::Error("rule expression without a name"));
    auto body = fields->Nested(NFTA_EXPR_DATA);
    if (!body) return std::unexpected(base::Wrap(body.error(), "rule expression"));
    auto expr = ParseOne(name->String(), *body);
    if (!expr) {
      return std::unexpected(
          base::Wrap(expr.error(), fmt::format("{} expression", name->String())));
    }
    // Kernel order is kept, since an expression works on registers filled by those before it.
    out.push_back(std::move(*expr));
  }
  return out;
}

}  // namespace zerla::firewallMgmt
