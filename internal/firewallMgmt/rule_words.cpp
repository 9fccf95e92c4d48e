/*
 * Splits a rule text into words and checks the values of options that take an interface, address,
 * port or MAC address. SplitRuleWords comes first; ValidateRuleValues takes its words, finds the
 * options in kValuedOptions and hands the word after each to the check for its kind. Those checks
 * rest on the parsers further down, which can also be called on their own. Nothing is kept between
 * calls, and errors quote the refused text.
 */
#include "internal/firewallMgmt/rule_words.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace zerla::firewallMgmt {

namespace {

constexpr size_t kMaxInterfaceName = 15;  // IFNAMSIZ less the terminating zero

// The {:?} format quotes and escapes the value, so odd characters in it show up plainly in the
// message.
base::Error Refused(std::string_view option, std::string_view value, std::string_view what) {
  return base::Error(fmt::format("invalid value {:?} of {}: {}", value, option, what));
}

bool IsDigits(std::string_view s) {
  // Without this an empty part, as in "1..2.3", would count as a number.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal number without sign or leading zero, at most `max`.
bool ParseDecimal(std::string_view s, uint32_t max, uint32_t& out) {
  // At most ten digits keep the value below 10^10, so the 64-bit sum can't overflow and the
  // comparison with `max` is exact. "0" passes, "00" and "08" don't. `out` is written only on
  // success.
  if (!IsDigits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  if (v > max) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// One port or a range "first:last", as iptables takes them after a port option. Digits only, so
// that nothing but ports reaches the option.
base::Result<void> ValidatePort(std::string_view option, std::string_view value) {
  if (auto ports = ParsePortRange(value, ':'); !ports) {
    return std::unexpected(Refused(option, value, "not a port or port range"));
  }
  return {};
}

// Checks every item of a comma list with `item_ok`; an empty item is refused too.
template <typename ItemOk>
base::Result<void> ValidateList(std::string_view option, std::string_view value,
                                std::string_view what, ItemOk item_ok) {
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    // "80,,443" gives the items "80" and "", and the empty one is refused. So is the one after a
    // trailing comma, since `start` then equals the size and substr returns an empty view.
    auto item = value.substr(start, comma == std::string_view::npos ? value.npos : comma - start);
    if (!item_ok(item)) return std::unexpected(Refused(option, value, what));
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

base::Result<void> ValidatePortList(std::string_view option, std::string_view value) {
  return ValidateList(option, value, "not a list of ports or port ranges",
                      [](std::string_view item) { return ParsePortRange(item, ':').has_value(); });
}

// One address or network, or a comma list of them: iptables expands a list into one rule per
// item.
base::Result<void> ValidateAddresses(std::string_view option, std::string_view value) {
  // A single value is handled apart from a list so that the parser's own message reaches the
  // error.
  if (value.find(',') == std::string_view::npos) {
    if (auto net = ParseIpv4Network(value); !net) {
      return std::unexpected(Refused(option, value, net.error().Message()));
    }
    return {};
  }
  return ValidateList(option, value, "not a list of IPv4 addresses or networks",
                      [](std::string_view item) { return ParseIpv4Network(item).has_value(); });
}

enum class ValueKind { kInterface, kAddress, kPort, kPortList, kMac };

struct ValuedOption {
  std::string_view name;
  ValueKind kind;
};

// Options are matched by their exact word, so the short and long spellings each need an entry. The
// kind selects the check in ValidateValue.
constexpr ValuedOption kValuedOptions[] = {
    {"-i", ValueKind::kInterface},      {"--in-interface", ValueKind::kInterface},
    {"-o", ValueKind::kInterface},      {"--out-interface", ValueKind::kInterface},
    {"-s", ValueKind::kAddress},        {"--source", ValueKind::kAddress},
    {"-d", ValueKind::kAddress},        {"--destination", ValueKind::kAddress},
    {"--dport", ValueKind::kPort},      {"--destination-port", ValueKind::kPort},
    {"--sport", ValueKind::kPort},      {"--source-port", ValueKind::kPort},
    {"--dports", ValueKind::kPortList}, {"--sports", ValueKind::kPortList},
    {"--mac-source", ValueKind::kMac},
};

base::Result<void> ValidateValue(const ValuedOption& option, std::string_view value) {
  switch (option.kind) {
    case ValueKind::kInterface:
      // iptables takes a trailing "+" as a wildcard, as in "eth+" for every interface whose name
      // begins with "eth".
      if (!IsInterfaceName(value, /*allow_wildcard=*/true)) {
        return std::unexpected(Refused(option.name, value, "not an interface name"));
      }
      return {};
    case ValueKind::kAddress:
      return ValidateAddresses(option.name, value);
    case ValueKind::kPort:
      return ValidatePort(option.name, value);
    case ValueKind::kPortList:
      return ValidatePortList(option.name, value);
    case ValueKind::kMac:
      if (!IsMacAddress(value)) {
        return std::unexpected(Refused(option.name, value, "not a MAC address"));
      }
      return {};
  }
  // Each kind above returns by itself; this line only covers the end of the function.
  return {};
}

}  // namespace

base::Result<std::vector<std::string>> SplitRuleWords(std::string_view rule) {
  std::vector<std::string> words;
  // An empty rule is valid and has no words; the loop below would report it as an unexpected
  // blank.
  if (rule.empty()) return words;
  for (char c : rule) {
    // The cast matters: iscntrl is undefined for negative values, which a plain char above 127 may
    // have. Tabs and line breaks are refused here, so the space is the one separator left.
    if (std::iscntrl(static_cast<unsigned char>(c))) {
      return std::unexpected(
          base::Error(fmt::format("rule {:?} contains a control character", rule)));
    }
  }
  size_t start = 0;
  for (;;) {
    size_t blank = rule.find(' ', start);
    std::string_view word =
        rule.substr(start, blank == std::string_view::npos ? rule.npos : blank - start);
    // Words are separated by exactly one space. In "-p  tcp" the second word starts at offset 3,
    // on another space, and is refused; a leading or trailing space fails in the same way.
    if (word.empty()) {
      return std::unexpected(
          base::Error(fmt::format("rule {:?} has an unexpected blank at offset {}", rule, start)));
    }
    words.emplace_back(word);
    if (blank == std::string_view::npos) return words;
    start = blank + 1;
  }
}

base::Result<void> ValidateRuleValues(const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    for (const ValuedOption& option : kValuedOptions) {
      if (words[i] != option.name) continue;
      if (i + 1 == words.size()) {
        return std::unexpected(base::Error(fmt::format("option {} needs a value", option.name)));
      }
      // The increment steps over the value, so it isn't looked up as an option itself.
      if (auto ok = ValidateValue(option, words[++i]); !ok) return ok;
      break;
    }
  }
  return {};
}

bool IsInterfaceName(std::string_view name, bool allow_wildcard) {
  // "eth+" is checked as "eth"; a lone "+" leaves an empty name and is refused.
  if (allow_wildcard && !name.empty() && name.back() == '+') name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxInterfaceName || name == "." || name == "..") {
    return false;
  }
  for (char c : name) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' ||
              c == '@' || c == ':';
    if (!ok) return false;
  }
  return true;
}

base::Result<uint16_t> ParsePort(std::string_view text) {
  uint32_t port = 0;
  // ParseDecimal accepts "0", so port 0 has to be ruled out here.
  if (!ParseDecimal(text, 65535, port) || port == 0) {
    return std::unexpected(base::Error(fmt::format("{:?} is not a port from 1 to 65535", text)));
  }
  return static_cast<uint16_t>(port);
}

base::Result<PortRange> ParsePortRange(std::string_view text, char separator) {
  const size_t split = text.find(separator);
  if (split == std::string_view::npos) {
    auto port = ParsePort(text);
    if (!port) return std::unexpected(port.error());
    // A single port becomes a range with equal ends, so callers handle one form only.
    return PortRange{.first = *port, .last = *port};
  }
  // Splits at the first separator. In "1:2:3" the second part is "2:3", which is no port; an open
  // range such as ":80" fails on its empty part.
  auto first = ParsePort(text.substr(0, split));
  auto last = ParsePort(text.substr(split + 1));
  // The parse results are tested first, as *first and *last may be read only on success. Equal
  // ends are accepted.
  if (!first || !last || *first > *last) {
    return std::unexpected(base::Error(fmt::format(
        "{:?} is not a port from 1 to 65535 or a range of them with the lower port first", text)));
  }
  return PortRange{.first = *first, .last = *last};
}

base::Result<Ipv4Network> ParseIpv4Network(std::string_view text) {
  auto fail = [&] {
    return std::unexpected(
        base::Error(fmt::format("{:?} is not an IPv4 address or network", text)));
  };
  Ipv4Network net;
  std::string_view address = text;
  uint32_t prefix = 32;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    address = text.substr(0, slash);
    // Takes a prefix length from 0 to 32 only; a dotted mask fails at its first dot.
    if (!ParseDecimal(text.substr(slash + 1), 32, prefix)) return fail();
    net.is_network = true;
  }
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    size_t dot = address.find('.', start);
    // The first three parts must end at a dot and the fourth must not, so "1.2.3" and "1.2.3.4.5"
    // both fail.
    if ((i < 3) == (dot == std::string_view::npos)) return fail();
    auto part = address.substr(start, i < 3 ? dot - start : address.npos);
    uint32_t byte = 0;
    if (!ParseDecimal(part, 255, byte)) return fail();
    net.address[i] = static_cast<uint8_t>(byte);
    start = dot + 1;
  }
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. For 20 the shift
  // is 12 and the mask 255.255.240.0.
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  for (int i = 0; i < 4; ++i) {
    net.mask[i] = static_cast<uint8_t>(mask >> (24 - 8 * i));
    net.address[i] &= net.mask[i];
  }
  return net;
}

bool IsMacAddress(std::string_view text) {
  if (text.size() != 17) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Every third character, at index 2, 5, 8, 11 and 14, must be a colon and the others hex
    // digits.
    bool ok = i % 3 == 2 ? text[i] == ':' : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
    if (!ok) return false;
  }
  return true;
}

base::Result<uint32_t> ParseUint32(std::string_view text) {
  int radix = 10;
  std::string_view digits = text;
  // The size test requires a digit after the prefix. A bare "0x" falls through to the octal branch
  // and is refused at the "x".
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    digits = text.substr(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    radix = 2;
    digits = text.substr(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'O')) {
    radix = 8;
    digits = text.substr(2);
  } else if (text.size() > 1 && text[0] == '0') {
    // A leading zero means octal: "017" is 15, and "08" is refused. "0" alone stays decimal.
    radix = 8;
    digits = text.substr(1);
  }
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, radix);
  // The empty test must precede digits[0]. An overflow such as "4294967296" shows in `ec`,
  // trailing text such as "12a" in `end`.
  if (digits.empty() || digits[0] == '-' || digits[0] == '+' || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    return std::unexpected(base::Error(fmt::format("{:?} is not an unsigned 32-bit number", text)));
  }
  return v;
}

}  // namespace zerla::firewallMgmt
