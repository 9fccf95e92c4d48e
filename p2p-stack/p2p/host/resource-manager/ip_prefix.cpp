/*
 * Stores IPv4 and IPv6 addresses in one 16-byte buffer plus a length, and builds prefixes by
 * masking such addresses. Text goes through IPAddr::Parse into FromBytes, and ParseCIDR hands its
 * result to IPPrefix::Make, which clears the host bits. Contains relies on that masking: it masks
 * the candidate the same way and compares for equality.
 */
#include "p2p-stack/p2p/host/resource-manager/ip_prefix.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace p2p::resource_manager {
namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IPAddr> IPAddr::FromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != 4 && bytes.size() != 16) return std::nullopt;
  IPAddr ip;
  // The bytes past an IPv4 address stay zero, so the defaulted comparison over the whole buffer
  // still works.
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
  ip.len_ = static_cast<uint8_t>(bytes.size());
  return ip;
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  std::array<uint8_t, 16> buf{};
  if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1) return FromBytes({buf.data(), 4});
  if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) return FromBytes(buf);
  return std::nullopt;
}

bool IPAddr::Is4In6() const {
  return Is6() && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes_.begin());
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return *FromBytes(std::span(bytes_).subspan(12, 4));
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(Is4() ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

std::optional<IPPrefix> IPPrefix::Make(const IPAddr& addr, int bits) {
  if (bits < 0 || bits > addr.BitLen()) return std::nullopt;
  std::array<uint8_t, 16> masked{};
  const std::span<const uint8_t> src = addr.Bytes();
  for (size_t i = 0; i < src.size(); ++i) {
    // Number of leading bits kept in byte i: for /20, bytes 0 and 1 keep 8, byte 2 keeps 4 and the
    // rest keep 0.
    const int keep = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
    // The low byte of the shifted value is the mask: keep 4 gives 0x0ff0, so 0xf0; keep 0 leaves
    // 0xff00, which clears the byte.
    masked[i] = static_cast<uint8_t>(src[i] & (0xff00 >> keep));
  }
  return IPPrefix(*IPAddr::FromBytes({masked.data(), src.size()}), bits);
}

base::Result<IPPrefix> IPPrefix::ParseCIDR(std::string_view text) {
  const auto invalid = [&] {
    return std::unexpected(base::Error(fmt::format("invalid CIDR address: {}", text)));
  };
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return invalid();
  const std::optional<IPAddr> ip = IPAddr::Parse(text.substr(0, slash));
  const std::string_view len_text = text.substr(slash + 1);
  int bits = -1;
  const auto [end, ec] = std::from_chars(len_text.data(), len_text.data() + len_text.size(), bits);
  // Comparing `end` with the end of the text rejects trailing characters, as in "/24x". A negative
  // length parses here and is refused by Make.
  if (!ip || len_text.empty() || ec != std::errc() || end != len_text.data() + len_text.size()) {
    return invalid();
  }
  std::optional<IPPrefix> prefix = Make(*ip, bits);
  if (!prefix) return invalid();
  return *prefix;
}

bool IPPrefix::Contains(const IPAddr& ip) const {
  if (ip.Is4() != addr_.Is4()) return false;
  // Dereferencing is valid because the family check above makes bits_ fit the address length.
  return Make(ip, bits_)->addr_ == addr_;
}

IPPrefix IPPrefix::Unmap() const {
  if (!addr_.Is4In6() || bits_ < 96) return *this;
  return IPPrefix(addr_.Unmap(), bits_ - 96);
}

std::string IPPrefix::String() const { return fmt::format("{}/{}", addr_.String(), bits_); }

}  // namespace p2p::resource_manager
