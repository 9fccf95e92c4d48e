/*
 * Turns address and CIDR text into raw bytes in network order and answers membership and
 * host-subnet questions on them. A parsed network has its host bits zeroed, so membership means
 * clearing the same bits of the address and comparing bytes. The byte count, 4 or 16, stands for
 * the family. The host lookups read links and addresses over netlink on each call and send them
 * through the same masking and formatting.
 */
#include "internal/dataPlane/tool/subnet.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "base/netlink/rtnetlink.h"

namespace zerla::tool {
namespace {

// The 4 or 16 bytes of an address text; empty when it is none.
base::Bytes ParseIP(std::string_view text) {
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  const std::string copy(text);
  std::array<uint8_t, 16> buf{};
  if (::inet_pton(AF_INET, copy.c_str(), buf.data()) == 1)
    return base::Bytes(buf.begin(), buf.begin() + 4);
  if (::inet_pton(AF_INET6, copy.c_str(), buf.data()) == 1)
    return base::Bytes(buf.begin(), buf.end());
  return {};
}

// The IPv4 form of an IPv4-mapped IPv6 address; other addresses unchanged.
base::Bytes Unmapped(base::Bytes ip) {
  static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::equal(kMapped.begin(), kMapped.end(), ip.begin())) {
    return base::Bytes(ip.begin() + 12, ip.end());
  }
  return ip;
}

void ClearHostBits(base::Bytes& ip, int prefix_len) {
  for (size_t i = 0; i < ip.size(); ++i) {
    // The number of prefix bits that fall into byte i: a /9 gives 8, 1, 0, 0.
    const int keep = std::clamp(prefix_len - static_cast<int>(i) * 8, 0, 8);
    // The low byte of the shifted value has `keep` leading ones. With keep 1, 0xff00 becomes
    // 0x7f80 and is cut to 0x80, so 255 turns into 128.
    ip[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
}

// The network of an IPv4 address as CIDR text; nothing for other families.
std::optional<std::string> Ipv4Network(const netlink::Address& address) {
  if (address.family != AF_INET || address.address.size() != 4) return std::nullopt;
  IPNet net{.ip = address.address, .prefix_len = address.prefix_len};
  ClearHostBits(net.ip, net.prefix_len);
  return net.String();
}

}  // namespace

std::string IPNet::String() const {
  std::array<char, INET6_ADDRSTRLEN> text{};
  // Any length other than 4 is read as 16 bytes, so `ip` must hold exactly 4 or 16.
  const int family = ip.size() == 4 ? AF_INET : AF_INET6;
  if (::inet_ntop(family, ip.data(), text.data(), text.size()) == nullptr) return "<nil>";
  return fmt::format("{}/{}", text.data(), prefix_len);
}

base::Result<IPNet> ParseCIDR(std::string_view text) {
  auto bad = [&] {
    return std::unexpected(base::Error(fmt::format("invalid CIDR address: {}", text)));
  };
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  base::Bytes ip = ParseIP(text.substr(0, slash));
  std::string_view bits = text.substr(slash + 1);
  int prefix_len = -1;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix_len);
  // from_chars stops at the first non-digit, so `end` must reach the end of the text: "24x" is
  // refused. It also accepts a minus sign, hence the check below zero. "0" passes but "08" does
  // not, and the upper limit is 32 or 128.
  if (ip.empty() || bits.empty() || ec != std::errc() || end != bits.data() + bits.size() ||
      (bits.size() > 1 && bits[0] == '0') || prefix_len < 0 ||
      prefix_len > static_cast<int>(ip.size()) * 8) {
    return bad();
  }
  ClearHostBits(ip, prefix_len);
  return IPNet{.ip = std::move(ip), .prefix_len = prefix_len};
}

base::Result<bool> InSubnet(std::string_view ip, std::string_view cidr) {
  auto net = ParseCIDR(cidr);
  if (!net) return std::unexpected(net.error());
  base::Bytes address = ParseIP(ip);
  if (address.empty()) return std::unexpected(base::Error("invalid ip address"));
  address = Unmapped(std::move(address));
  base::Bytes network = Unmapped(net->ip);
  // A mapped network counts its prefix over 128 bits, 96 of which Unmapped dropped: /120 becomes
  // /24. With a prefix shorter than 96, ClearHostBits has already zeroed part of the 0xff bytes,
  // so such a network stays at 16 bytes and holds no IPv4 address.
  const int prefix_len = network.size() < net->ip.size() ? net->prefix_len - 96 : net->prefix_len;
  if (address.size() != network.size() || prefix_len < 0) return false;
  ClearHostBits(address, prefix_len);
  return address == network;
}

base::Result<std::string> GetSubnetForInterface(std::string_view name) {
  auto link = netlink::LinkByName(name);
  if (!link) return std::unexpected(base::Errorf("failed to get link by name: {}", link.error()));
  auto addresses = netlink::ListAddresses(link->index);
  if (!addresses) {
    return std::unexpected(
        base::Errorf("failed to get addresses for interface {}: {}", name, addresses.error()));
  }
  for (const netlink::Address& address : *addresses) {
    if (auto network = Ipv4Network(address)) return *network;
  }
  return std::unexpected(base::Error(fmt::format("no subnet found for interface {}", name)));
}

std::vector<std::string> GetSubnetList() {
  std::vector<std::string> out;
  auto links = netlink::ListLinks();
  if (!links) return out;
  for (const netlink::Link& link : *links) {
    if (link.kind != "bridge") continue;
    auto addresses = netlink::ListAddresses(link.index);
    if (!addresses) continue;
    for (const netlink::Address& address : *addresses) {
      auto network = Ipv4Network(address);
      if (network && std::find(out.begin(), out.end(), *network) == out.end()) {
        out.push_back(std::move(*network));
      }
    }
  }
  return out;
}

}  // namespace zerla::tool
