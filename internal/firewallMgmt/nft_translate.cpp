/*
 * Translates one iptables-style rule text into nftables expressions for a given chain, and tells
 * whether two rules have the same expressions. createNftablesRule splits the text and a Translator
 * walks the words once, left to right; an option's handler takes its values and appends its steps,
 * typically a load, perhaps a mask, then a compare. State builds up along the walk, so -p must
 * precede --dport and --tcp-flags, and -j MARK must precede --set-xmark. Words outside the
 * vocabulary give an error, while a text without content gives nullopt. rulesMatch is separate and
 * works on finished expression lists.
 */
#include "internal/firewallMgmt/nft_translate.h"

// <netinet/in.h> before the kernel headers, which otherwise define the same types.
#include <netinet/in.h>

#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>

#include <cstring>

#include <fmt/format.h>

#include "internal/firewallMgmt/rule_words.h"

namespace zerla::firewallMgmt {

namespace {

// Listed rules carry the kernel's raw numbers and are compared with rules built from these
// constants, so headers that number them differently must not build.
static_assert(NFT_META_MARK == 3 && NFT_META_IIFNAME == 6 && NFT_META_OIFNAME == 7 &&
              NFT_META_L4PROTO == 16 && NFT_CT_STATE == 0 && NFT_PAYLOAD_NETWORK_HEADER == 1 &&
              NFT_PAYLOAD_TRANSPORT_HEADER == 2 && NFT_CMP_EQ == 0 && NFT_CMP_NEQ == 1 &&
              NF_DROP == 0 && NF_ACCEPT == 1 && NFT_JUMP == -3);

// One register serves the whole rule: a load may overwrite the previous value because the compare
// that needed it has already run.
constexpr uint32_t kReg = NFT_REG_1;
constexpr size_t kIfNameBytes = 16;
constexpr uint32_t kCtEstablished = 2;
constexpr uint32_t kCtRelated = 4;
// The modules whose options the vocabulary covers. Another module may restrict the match by
// itself ("-m socket"), so dropping it would widen the rule.
constexpr std::string_view kModules[] = {"conntrack", "tcp", "udp", "mark"};

// Marks and the state mask live in the kernel's registers in host byte order.
base::Bytes HostU32(uint32_t v) {
  // A mark of 0x10 becomes 10 00 00 00 on a little-endian machine and 00 00 00 10 on a big-endian
  // one, just as the register holds it.
  base::Bytes out(sizeof v);
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}

// The zero padding is part of the comparison: with all 16 bytes compared, "eth0" does not match
// "eth01". The copy is capped at the buffer's size.
base::Bytes InterfaceBytes(std::string_view name) {
  base::Bytes out(kIfNameBytes, 0);
  std::memcpy(out.data(), name.data(), std::min(name.size(), kIfNameBytes));
  return out;
}

CmpExpr Equal(base::Bytes data) {
  return CmpExpr{.op = NFT_CMP_EQ, .reg = kReg, .data = std::move(data)};
}

VerdictExpr Verdict(int32_t kind, std::string chain = {}) {
  return VerdictExpr{.kind = kind, .chain = std::move(chain)};
}

class Translator {
 public:
  Translator(const NftChain& chain, std::string_view rule, std::vector<std::string> words)
      : chain_(chain), rule_(rule), words_(std::move(words)) {}

  base::Result<std::optional<NftRule>> Run() {
    bool bare_target = words_.size() == 2 && words_[0] == "-j";
    while (pos_ < words_.size()) {
      // The position moves past the option before its handler runs, so Value() hands out the word
      // that follows it.
      if (auto ok = Word(words_[pos_++]); !ok) return std::unexpected(ok.error());
    }
    if (bare_target) return Built();
    if ((target_ == "MARK" || target_ == "TCPMSS") && !final_) {
      // Appending the implicit accept would turn a packet-altering rule into an accept.
      return std::unexpected(
          Refuse(fmt::format("target {} without a translatable action", target_)));
    }
    // Reached when words were accepted but asked for nothing: "-m tcp" alone names a known module
    // and adds no expression.
    if (!matched_ && !final_) return std::nullopt;
    // A rule with matches but no target accepts: "-p tcp" becomes a load of the protocol, a
    // compare with 6 and an accept verdict.
    if (!final_) exprs_.push_back(Verdict(NF_ACCEPT));
    return Built();
  }

 private:
  std::optional<NftRule> Built() {
    // The expressions are moved out, so this may run only once per Translator. The handle stays 0
    // because the rule is not in the kernel yet.
    return NftRule{.family = chain_.family,
                   .table = chain_.table,
                   .chain = chain_.name,
                   .exprs = std::move(exprs_)};
  }

  base::Error Refuse(std::string_view why) const {
    return base::Error(fmt::format("cannot translate rule {:?}: {}", rule_, why));
  }

  // The returned view points into words_, which does not change after construction, so it holds as
  // long as the Translator does. The next word is taken even if it looks like an option; checking
  // it is the handler's task.
  base::Result<std::string_view> Value(std::string_view option) {
    if (pos_ == words_.size()) {
      return std::unexpected(Refuse(fmt::format("{} needs a value", option)));
    }
    return std::string_view(words_[pos_++]);
  }

  base::Result<void> Word(std::string_view word) {
    // The source address starts at byte 12 of an IPv4 header and the destination address at byte
    // 16.
    if (word == "-s") return Address(word, 12);
    if (word == "-d") return Address(word, 16);
    if (word == "-p") return Protocol();
    if (word == "-i") return Interface(word, NFT_META_IIFNAME);
    if (word == "-o") return Interface(word, NFT_META_OIFNAME);
    if (word == "-m") return Module();
    if (word == "--dport") return DestinationPort();
    if (word == "--mark") return Mark();
    if (word == "--ctstate") return CtState();
    if (word == "--tcp-flags") return TcpFlags();
    if (word == "--set-xmark") return SetMark();
    if (word == "-j") return Target();
    return std::unexpected(Refuse(fmt::format("{:?} is outside the translated vocabulary", word)));
  }

  base::Result<void> Address(std::string_view option, uint32_t offset) {
    auto text = Value(option);
    if (!text) return std::unexpected(text.error());
    auto net = ParseIpv4Network(*text);
    if (!net) return std::unexpected(Refuse(net.error().Message()));
    if (chain_.family == NFPROTO_IPV6) {
      return std::unexpected(Refuse(fmt::format("IPv4 {} in an ip6 table", option)));
    }
    if (chain_.family == NFPROTO_INET && !ipv4_only_) {
      // In an inet table the same offsets of an IPv6 header hold other bytes.
      exprs_.push_back(MetaExpr{.key = NFT_META_NFPROTO, .reg = kReg});
      exprs_.push_back(Equal({NFPROTO_IPV4}));
      // A failed compare ends the rule, so one family test placed before the first address load
      // covers the later ones: -s together with -d carries a single test.
      ipv4_only_ = true;
    }
    base::Bytes address(net->address.begin(), net->address.end());
    exprs_.push_back(
        PayloadExpr{.dreg = kReg, .base = NFT_PAYLOAD_NETWORK_HEADER, .offset = offset, .len = 4});
    if (net->is_network) {
      exprs_.push_back(BitwiseExpr{.sreg = kReg,
                                   .dreg = kReg,
                                   .len = 4,
                                   .mask = base::Bytes(net->mask.begin(), net->mask.end()),
                                   .xor_value = base::Bytes(4, 0)});
    }
    exprs_.push_back(Equal(std::move(address)));
    matched_ = true;
    return {};
  }

  base::Result<void> Protocol() {
    auto name = Value("-p");
    if (!name) return std::unexpected(name.error());
    if (*name != "tcp" && *name != "udp") {
      return std::unexpected(Refuse(fmt::format("protocol {:?} is not tcp or udp", *name)));
    }
    // Remembered for --dport and --tcp-flags, which read bytes that have their meaning only under
    // a known protocol.
    protocol_ = *name;
    uint8_t number = *name == "tcp" ? IPPROTO_TCP : IPPROTO_UDP;
    exprs_.push_back(MetaExpr{.key = NFT_META_L4PROTO, .reg = kReg});
    exprs_.push_back(Equal({number}));
    matched_ = true;
    return {};
  }

  base::Result<void> Interface(std::string_view option, uint32_t key) {
    auto name = Value(option);
    if (!name) return std::unexpected(name.error());
    // Wildcards are refused because the compare below covers the full padded name and could not
    // express a prefix.
    if (!IsInterfaceName(*name, /*allow_wildcard=*/false)) {
      return std::unexpected(Refuse(fmt::format("{:?} is not an interface name", *name)));
    }
    exprs_.push_back(MetaExpr{.key = key, .reg = kReg});
    exprs_.push_back(Equal(InterfaceBytes(*name)));
    matched_ = true;
    return {};
  }

  // Naming a module adds no expression and does not count as a match; the tests come from the
  // module's options.
  base::Result<void> Module() {
    auto name = Value("-m");
    if (!name) return std::unexpected(name.error());
    for (std::string_view known : kModules) {
      if (*name == known) return {};
    }
    return std::unexpected(
        Refuse(fmt::format("module {:?} is outside the translated vocabulary", *name)));
  }

  base::Result<void> DestinationPort() {
    auto text = Value("--dport");
    if (!text) return std::unexpected(text.error());
    if (protocol_.empty()) {
      // Without a protocol test the port bytes of every transport would be compared.
      return std::unexpected(Refuse("--dport without -p tcp or -p udp before it"));
    }
    auto port = ParsePort(*text);
    if (!port) return std::unexpected(Refuse(port.error().Message()));
    // The destination port is the two bytes at offset 2 in both TCP and UDP headers, so one load
    // serves either protocol.
    exprs_.push_back(
        PayloadExpr{.dreg = kReg, .base = NFT_PAYLOAD_TRANSPORT_HEADER, .offset = 2, .len = 2});
    // Header fields are in network byte order, so the high byte comes first: 8080 is 0x1f90 and
    // gives 1f 90.
    exprs_.push_back(Equal({static_cast<uint8_t>(*port >> 8), static_cast<uint8_t>(*port)}));
    matched_ = true;
    return {};
  }

  base::Result<void> Mark() {
    auto text = Value("--mark");
    if (!text) return std::unexpected(text.error());
    auto mark = ParseUint32(*text);
    if (!mark) return std::unexpected(Refuse(mark.error().Message()));
    exprs_.push_back(MetaExpr{.key = NFT_META_MARK, .reg = kReg});
    // The whole 32-bit mark is compared, without a mask step in between.
    exprs_.push_back(Equal(HostU32(*mark)));
    matched_ = true;
    return {};
  }

  base::Result<void> CtState() {
    auto text = Value("--ctstate");
    if (!text) return std::unexpected(text.error());
    uint32_t mask = 0;
    size_t start = 0;
    for (;;) {
      size_t comma = text->find(',', start);
      // For "ESTABLISHED,RELATED" the comma is at 11, so the second piece starts at 12 and the
      // mask becomes 2 | 4 = 6. A trailing or doubled comma yields an empty piece, which is
      // refused below.
      std::string_view state =
          text->substr(start, comma == std::string_view::npos ? text->npos : comma - start);
      if (state == "ESTABLISHED") {
        mask |= kCtEstablished;
      } else if (state == "RELATED") {
        mask |= kCtRelated;
      } else {
        return std::unexpected(
            Refuse(fmt::format("state {:?} is not ESTABLISHED or RELATED", state)));
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    exprs_.push_back(CtExpr{.key = NFT_CT_STATE, .reg = kReg});
    exprs_.push_back(BitwiseExpr{.sreg = kReg,
                                 .dreg = kReg,
                                 .len = 4,
                                 .mask = HostU32(mask),
                                 .xor_value = base::Bytes(4, 0)});
    // Not-equal to zero means that at least one listed state is set. With mask 6, an established
    // packet gives 2 & 6 = 2 and passes, while a new one gives 8 & 6 = 0 and fails. Comparing for
    // equality with 6 would demand both bits at once.
    exprs_.push_back(CmpExpr{.op = NFT_CMP_NEQ, .reg = kReg, .data = base::Bytes(4, 0)});
    matched_ = true;
    return {};
  }

  base::Result<void> TcpFlags() {
    auto mask = Value("--tcp-flags");
    if (!mask) return std::unexpected(mask.error());
    // The option takes two words: the flags to look at, then those of them that must be set.
    auto set = Value("--tcp-flags");
    if (!set) return std::unexpected(set.error());
    if (*mask != "SYN,RST" || *set != "SYN") {
      return std::unexpected(
          Refuse(fmt::format("--tcp-flags {} {} is not SYN,RST SYN", *mask, *set)));
    }
    if (protocol_ != "tcp") return std::unexpected(Refuse("--tcp-flags without -p tcp before it"));
    exprs_.push_back(
        PayloadExpr{.dreg = kReg, .base = NFT_PAYLOAD_TRANSPORT_HEADER, .offset = 13, .len = 1});
    // SYN is 0x02 and RST is 0x04, hence the mask 0x06. A SYN-ACK has 0x12, which masks to 0x02
    // and passes; a SYN with RST masks to 0x06 and fails.
    exprs_.push_back(
        BitwiseExpr{.sreg = kReg, .dreg = kReg, .len = 1, .mask = {0x06}, .xor_value = {0x00}});
    exprs_.push_back(Equal({0x02}));
    matched_ = true;
    return {};
  }

  base::Result<void> SetMark() {
    auto text = Value("--set-xmark");
    if (!text) return std::unexpected(text.error());
    if (target_ != "MARK") return std::unexpected(Refuse("--set-xmark without -j MARK before it"));
    std::string_view value = *text;
    if (size_t slash = value.find('/'); slash != std::string_view::npos) {
      // value/mask clears the mask bits and then xors the value; only the full mask is a plain set.
      auto mask = ParseUint32(value.substr(slash + 1));
      // "0x10/0xffffffff" is therefore treated just like "0x10", and an unreadable mask is refused
      // in the same way as a partial one.
      if (!mask || *mask != 0xffffffff) {
        return std::unexpected(Refuse(fmt::format("--set-xmark {} with a partial mask", value)));
      }
      value = value.substr(0, slash);
    }
    auto mark = ParseUint32(value);
    if (!mark) return std::unexpected(Refuse(mark.error().Message()));
    // Setting a mark takes two steps: the immediate fills the register, and the meta set then
    // copies it into the packet's mark. Their order cannot change.
    exprs_.push_back(ImmediateExpr{.reg = kReg, .data = HostU32(*mark)});
    exprs_.push_back(MetaExpr{.key = NFT_META_MARK, .reg = kReg, .source_register = true});
    matched_ = true;
    // The action is complete, so Run() adds no accept verdict and the packet goes on to the next
    // rule.
    final_ = true;
    return {};
  }

  base::Result<void> Target() {
    auto name = Value("-j");
    if (!name) return std::unexpected(name.error());
    // Only one target is allowed, since the handlers and Run() depend on a single target_.
    if (!target_.empty()) return std::unexpected(Refuse("more than one -j"));
    target_ = *name;
    if (*name == "ACCEPT") {
      exprs_.push_back(Verdict(NF_ACCEPT));
    } else if (*name == "DROP") {
      exprs_.push_back(Verdict(NF_DROP));
    } else if (*name == "MASQUERADE") {
      exprs_.push_back(MasqueradeExpr{});
    } else if (*name == "MARK" || *name == "TCPMSS") {
      // Neither name yields an expression by itself. For MARK, --set-xmark supplies the action and
      // sets final_.
      final_ = false;
      return {};
    } else {
      // A name not handled above is taken as a chain to jump to.
      exprs_.push_back(Verdict(NFT_JUMP, std::string(*name)));
    }
    final_ = true;
    return {};
  }

  // A reference and a view: the chain and the rule text must outlive the Translator, which holds
  // because it is used within one createNftablesRule call.
  const NftChain& chain_;
  std::string_view rule_;
  std::vector<std::string> words_;
  size_t pos_ = 0;
  std::vector<Expression> exprs_;
  bool matched_ = false;
  bool final_ = false;
  bool ipv4_only_ = false;
  std::string protocol_;
  std::string target_;
};

bool SameExpression(const Expression& a, const Expression& b) {
  // Must come first: std::get<T>(b) below throws if the two hold different alternatives.
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b);
        if constexpr (std::is_same_v<T, PayloadExpr>) {
          return x.dreg == y.dreg && x.base == y.base && x.offset == y.offset && x.len == y.len;
        } else if constexpr (std::is_same_v<T, MetaExpr>) {
          return x.key == y.key && x.reg == y.reg && x.source_register == y.source_register;
        } else if constexpr (std::is_same_v<T, CmpExpr>) {
          return x.op == y.op && x.reg == y.reg && x.data == y.data;
        } else if constexpr (std::is_same_v<T, BitwiseExpr>) {
          return x.sreg == y.sreg && x.dreg == y.dreg && x.len == y.len && x.mask == y.mask &&
                 x.xor_value == y.xor_value;
        } else if constexpr (std::is_same_v<T, CtExpr>) {
          return x.reg == y.reg && x.key == y.key;
        } else if constexpr (std::is_same_v<T, ImmediateExpr>) {
          return x.reg == y.reg && x.data == y.data;
        } else if constexpr (std::is_same_v<T, VerdictExpr>) {
          return x.kind == y.kind && (x.kind != NFT_JUMP || x.chain == y.chain);
        } else if constexpr (std::is_same_v<T, OtherExpr>) {
          return x.name == y.name;
        } else {
          // Only a masquerade gets here; it has no fields, so two of them are equal.
          return true;
        }
      },
      a);
}

}  // namespace

base::Result<std::optional<NftRule>> createNftablesRule(const NftChain& chain,
                                                        std::string_view rule) {
  // Empty or all-space text means there is no rule to build, which is not an error.
  if (rule.find_first_not_of(' ') == std::string_view::npos) return std::nullopt;
  auto words = SplitRuleWords(rule);
  if (!words) return std::unexpected(words.error());
  // The result owns its strings and expressions, so nothing in it refers to the temporary
  // Translator or its words.
  return Translator(chain, rule, std::move(*words)).Run();
}

// Compares only what the rules do. Family, table, chain and handle are ignored, so the caller must
// pick rules from the right chain. A null on either side is no match, even when both are null.
bool rulesMatch(const NftRule* existing, const NftRule* candidate) {
  if (existing == nullptr || candidate == nullptr) return false;
  if (existing->exprs.size() != candidate->exprs.size()) return false;
  for (size_t i = 0; i < existing->exprs.size(); ++i) {
    // The comparison goes by position, so the same tests in another order do not match: "-p tcp -i
    // eth0" differs from "-i eth0 -p tcp".
    if (!SameExpression(existing->exprs[i], candidate->exprs[i])) return false;
  }
  return true;
}

}  // namespace zerla::firewallMgmt
