#include "p2p-stack/multiaddr/address_class.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace p2p::multiaddr {
namespace {

// An IP prefix in binary form; `bytes` holds the address family's full length.
template <size_t N>
struct Prefix {
  std::array<uint8_t, N> bytes;
  // Number of leading bits that must match, from 0 to 8 * N.
  int bits;
};
using Prefix4 = Prefix<4>;
using Prefix6 = Prefix<16>;

constexpr Prefix4 kPrivate4[] = {
    {{127, 0, 0, 0}, 8},   {{10, 0, 0, 0}, 8},     {{100, 64, 0, 0}, 10},
    {{172, 16, 0, 0}, 12}, {{192, 168, 0, 0}, 16}, {{169, 254, 0, 0}, 16},
};

// Reserved, documentation, benchmarking, 6to4-relay, multicast and broadcast space: never a
// reachable public host.
constexpr Prefix4 kUnroutable4[] = {
    {{0, 0, 0, 0}, 8},          {{192, 0, 0, 0}, 26},  {{192, 0, 2, 0}, 24},
    {{192, 88, 99, 0}, 24},     {{198, 18, 0, 0}, 15}, {{198, 51, 100, 0}, 24},
    {{203, 0, 113, 0}, 24},     {{224, 0, 0, 0}, 4},   {{240, 0, 0, 0}, 4},
    {{255, 255, 255, 255}, 32},
};

// Bytes left out of an initializer are zero. 0xfc with 7 bits covers first bytes fc and fd; fe80
// with 10 bits reaches up to febf.
constexpr Prefix6 kPrivate6[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},
    {{0xfc}, 7},
    {{0xfe, 0x80}, 10},
};

// Three bits of 0x20 cover first bytes 0x20 to 0x3f, that is 2000:: to 3fff:ffff and so on.
constexpr Prefix6 kGlobalUnicast6 = {{0x20}, 3};
constexpr Prefix6 kNotPublic6[] = {
    {{0xff}, 8},
    {{0x20, 0x01, 0x0d, 0xb8}, 32},
};
// The /96 must stay first: IsNAT64IPv4ConvertedIPv6Addr reads index 0 only, while IsPublicAddr
// accepts both.
constexpr Prefix6 kNat64[] = {
    {{0, 0x64, 0xff, 0x9b}, 96},
    {{0, 0x64, 0xff, 0x9b, 0, 1}, 48},
};

// What a global unicast address is not (the unspecified address aside).
constexpr Prefix4 kNotGlobalUnicast4[] = {
    {{127, 0, 0, 0}, 8},
    {{169, 254, 0, 0}, 16},
    {{224, 0, 0, 0}, 4},
    {{255, 255, 255, 255}, 32},
};
constexpr Prefix6 kNotGlobalUnicast6[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},
    {{0xfe, 0x80}, 10},
    {{0xff}, 8},
};
// These 96 bits are the 12 bytes that Unmapped cuts off.
constexpr Prefix6 kIPv4Mapped = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96};

constexpr std::string_view kLocalhost = "localhost";
// Special-use and local-only domains (RFC 6761, RFC 6762, RFC 8375): a name under one of them
// never resolves to a public host.
constexpr std::string_view kNonPublicDomains[] = {
    ".in-addr.arpa", ".ip6.arpa", ".invalid", ".home.arpa", ".local", ".test",
};

template <size_t N>
bool Contains(const Prefix<N>& prefix, const base::Bytes& ip) {
  if (ip.size() != N) return false;
  const int whole = prefix.bits / 8;
  if (!std::equal(prefix.bytes.begin(), prefix.bytes.begin() + whole, ip.begin())) return false;
  const int rest = prefix.bits % 8;
  // Also keeps the index below in range: for a /32 IPv4 prefix, whole is 4, one past the last
  // byte.
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip[whole] & mask) == (prefix.bytes[whole] & mask);
}

template <size_t N, size_t M>
bool InAny(const Prefix<N> (&prefixes)[M], const base::Bytes& ip) {
  return std::any_of(std::begin(prefixes), std::end(prefixes),
                     [&](const Prefix<N>& p) { return Contains(p, ip); });
}

// An IPv4-mapped IPv6 address as its 4 bytes; anything else as it is.
base::Bytes Unmapped(base::ByteSpan ip) {
  base::Bytes bytes(ip.begin(), ip.end());
  if (Contains(kIPv4Mapped, bytes)) bytes.erase(bytes.begin(), bytes.begin() + 12);
  return bytes;
}

bool IsDnsCode(int code) {
  return code == kDns || code == kDns4 || code == kDns6 || code == kDnsAddr;
}

bool HasSuffix(std::string_view text, std::string_view suffix) {
  // The size check comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool IsLocalhostName(std::string_view name) {
  // The dot in the suffix limits the match to whole labels, so "notlocalhost" is not taken for a
  // local name.
  return name == kLocalhost || HasSuffix(name, ".localhost");
}

bool IsNonPublicName(std::string_view name) {
  if (IsLocalhostName(name)) return true;
  // Dropping the leading dot lets the bare domain match too: "printer.local" and "local" are both
  // caught, "notlocal" is not.
  return std::any_of(
      std::begin(kNonPublicDomains), std::end(kNonPublicDomains),
      [&](std::string_view domain) { return HasSuffix(name, domain) || name == domain.substr(1); });
}

// The component that decides: the first one, or the one after a leading IPv6 zone.
const Component* DecidingComponent(const Multiaddr& addr) {
  auto components = addr.Components();
  if (components.empty()) return nullptr;
  if (components[0].Code() != kIp6Zone) return &components[0];
  // A zone with nothing after it decides nothing; callers treat the null pointer as a plain no.
  return components.size() > 1 ? &components[1] : nullptr;
}

constexpr Prefix4 kLoopback4 = {{127, 0, 0, 0}, 8};
constexpr Prefix6 kLoopback6 = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128};
constexpr Prefix6 kMappedLoopback6 = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127}, 104};

}  // namespace

bool IsIPLoopback(const Multiaddr& addr) {
  const Component* first = DecidingComponent(addr);
  if (first == nullptr) return false;
  const base::Bytes& ip = first->RawValue();
  if (first->Code() == kIp4) return Contains(kLoopback4, ip);
  if (first->Code() == kIp6) return Contains(kLoopback6, ip) || Contains(kMappedLoopback6, ip);
  return false;
}

bool IsNAT64IPv4ConvertedIPv6Addr(const Multiaddr& addr) {
  const Component* first = DecidingComponent(addr);
  return first != nullptr && first->Code() == kIp6 && Contains(kNat64[0], first->RawValue());
}

bool IsPrivateAddr(const Multiaddr& addr) {
  const Component* first = DecidingComponent(addr);
  if (first == nullptr) return false;
  const int code = first->Code();
  if (code == kIp4) return InAny(kPrivate4, first->RawValue());
  if (code == kIp6) return InAny(kPrivate6, first->RawValue());
  // Other special-use names, such as "printer.local", are not private here, and IsPublicAddr
  // refuses them as well.
  if (IsDnsCode(code)) return IsLocalhostName(first->Value());
  return false;
}

bool IsPublicAddr(const Multiaddr& addr) {
  const Component* first = DecidingComponent(addr);
  if (first == nullptr) return false;
  const int code = first->Code();
  const base::Bytes& ip = first->RawValue();
  if (code == kIp4) return !InAny(kPrivate4, ip) && !InAny(kUnroutable4, ip);
  if (code == kIp6) {
    // Must come before the global unicast test, which would refuse these prefixes because they lie
    // outside 2000::/3.
    if (InAny(kNat64, ip)) return true;
    return Contains(kGlobalUnicast6, ip) && !InAny(kNotPublic6, ip);
  }
  if (IsDnsCode(code)) return !IsNonPublicName(first->Value());
  return false;
}

bool IsThinWaist(const Multiaddr& addr) {
  std::span<const Component> components = addr.Components();
  if (!components.empty() && components.front().Code() == kIp6Zone)
    components = components.subspan(1);
  if (components.empty()) return false;
  const int first = components[0].Code();
  if (first != kIp4 && first != kIp6) return false;
  if (components.size() == 1) return true;
  const int second = components[1].Code();
  return second == kIp4 || second == kIp6 || second == kTcp || second == kUdp;
}

bool IsGlobalUnicastIP(base::ByteSpan ip) {
  const base::Bytes bytes = Unmapped(ip);
  if (IsUnspecifiedIP(bytes)) return false;
  if (bytes.size() == 4) return !InAny(kNotGlobalUnicast4, bytes);
  // Prefixes never match an IP of another length, so without the size check the negation would
  // accept malformed input.
  return bytes.size() == 16 && !InAny(kNotGlobalUnicast6, bytes);
}

std::optional<base::Bytes> AddrIP(const Multiaddr& addr) {
  const Component* first = DecidingComponent(addr);
  if (first == nullptr || (first->Code() != kIp4 && first->Code() != kIp6)) return std::nullopt;
  return Unmapped(first->RawValue());
}

bool IsRelayAddr(const Multiaddr& addr) { return addr.HasProtocol(kP2PCircuit); }

bool IsUnspecifiedIP(base::ByteSpan ip) {
  // all_of is true for an empty range; the length test keeps an empty IP from counting as
  // unspecified.
  return (ip.size() == 4 || ip.size() == 16) &&
         std::all_of(ip.begin(), ip.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace p2p::multiaddr
