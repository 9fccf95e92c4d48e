#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/netlink/message.h"
#include "base/result.h"

namespace zerla::firewallMgmt {

// The nftables expressions the translation produces and the comparison understands, as the
// kernel holds them. Registers, keys, bases and operations carry the kernel's numbers.

struct PayloadExpr {
  uint32_t dreg = 0;
  uint32_t base = 0;
  uint32_t offset = 0;
  uint32_t len = 0;
  bool operator==(const PayloadExpr&) const = default;
};

// A meta load (into `reg`) or, with `source_register`, a meta set (from `reg`).
struct MetaExpr {
  uint32_t key = 0;
  uint32_t reg = 0;
  bool source_register = false;
  bool operator==(const MetaExpr&) const = default;
};

struct CmpExpr {
  uint32_t op = 0;
  uint32_t reg = 0;
  base::Bytes data;
  bool operator==(const CmpExpr&) const = default;
};

struct BitwiseExpr {
  uint32_t sreg = 0;
  uint32_t dreg = 0;
  uint32_t len = 0;
  base::Bytes mask;
  base::Bytes xor_value;
  bool operator==(const BitwiseExpr&) const = default;
};

struct CtExpr {
  uint32_t key = 0;
  uint32_t reg = 0;
  bool operator==(const CtExpr&) const = default;
};

// An immediate value loaded into a data register.
struct ImmediateExpr {
  uint32_t reg = 0;
  base::Bytes data;
  bool operator==(const ImmediateExpr&) const = default;
};

// An immediate into the verdict register: accept, drop, jump (with the chain's name), ...
struct VerdictExpr {
  int32_t kind = 0;
  std::string chain;
  bool operator==(const VerdictExpr&) const = default;
};

struct MasqueradeExpr {
  bool operator==(const MasqueradeExpr&) const = default;
};

// Any expression outside the set above (a counter, a log statement, ...), known by its name.
struct OtherExpr {
  std::string name;
  bool operator==(const OtherExpr&) const = default;
};

using Expression = std::variant<PayloadExpr, MetaExpr, CmpExpr, BitwiseExpr, CtExpr, ImmediateExpr,
                                VerdictExpr, MasqueradeExpr, OtherExpr>;

// Appends the NFTA_RULE_EXPRESSIONS attribute of `exprs` to a rule message. An OtherExpr is
// never built by the translation and is written with its name only.
void AppendExpressions(netlink::MessageBuilder& builder, const std::vector<Expression>& exprs);

// Reads the expressions of a listed rule from its NFTA_RULE_EXPRESSIONS attribute.
[[nodiscard]] base::Result<std::vector<Expression>> ParseExpressions(
    const netlink::AttributeList& rule_attrs);

}  // namespace zerla::firewallMgmt
