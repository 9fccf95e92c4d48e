#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zerla::firewallMgmt {

// A rule text in iptables syntax is words separated by single blanks. Anything else (a leading,
// trailing or doubled blank, a tab, a line break, another control character) usually means a
// value with blanks was interpolated into the text, so the rule is refused rather than split
// into words the caller never meant.
[[nodiscard]] base::Result<std::vector<std::string>> SplitRuleWords(std::string_view rule);

// Checks the values of the options whose values callers fill in (interfaces, addresses, ports,
// MAC addresses): "-i eth0;reboot", "--dport 80x" or "--dport 2000:1000" is refused before any
// rule is built. Port options take what ParsePortRange(value, ':') takes, and a port list each
// item so. Other words are left to iptables, which receives each word as one argument.
[[nodiscard]] base::Result<void> ValidateRuleValues(const std::vector<std::string>& words);

// An interface name of 1 to 15 characters from letters, digits and "_.-@:"; with
// `allow_wildcard` a trailing "+" (iptables' prefix match) is also taken.
[[nodiscard]] bool IsInterfaceName(std::string_view name, bool allow_wildcard);

// A decimal port 1 to 65535, no sign, no leading zero.
[[nodiscard]] base::Result<uint16_t> ParsePort(std::string_view text);

// One port ("80", first == last) or a range of ports written as first port, `separator`, last
// port ("8000:8010"), each as ParsePort takes it and the first not above the last.
struct PortRange {
  uint16_t first = 0;
  uint16_t last = 0;
};
[[nodiscard]] base::Result<PortRange> ParsePortRange(std::string_view text, char separator);

// An IPv4 address ("10.0.0.1") or network ("10.0.0.0/8"), four dotted decimal bytes.
struct Ipv4Network {
  std::array<uint8_t, 4> address{};  // with the host bits cleared
  std::array<uint8_t, 4> mask{};
  bool is_network = false;  // written with a prefix length
};
[[nodiscard]] base::Result<Ipv4Network> ParseIpv4Network(std::string_view text);

// A MAC address as six colon-separated pairs of hexadecimal digits.
[[nodiscard]] bool IsMacAddress(std::string_view text);

// An unsigned 32-bit number whose prefix gives the base: "0x" hexadecimal, "0b" binary, "0o" or
// a leading "0" octal, otherwise decimal.
[[nodiscard]] base::Result<uint32_t> ParseUint32(std::string_view text);

}  // namespace zerla::firewallMgmt
