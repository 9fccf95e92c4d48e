/*
 * Converts IP endpoints between socket addresses, text and raw bytes, and compares and hashes
 * them. The From functions fill addr_ for one address family and return nullopt for input that
 * fits neither; the other methods choose the member to read by Family(), directly or through one
 * another. Equality and Hash both use the 16-byte form from Mapped(), so an IPv4 address and its
 * IPv4-mapped IPv6 form are the same endpoint.
 */
#include "base/endpoint.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace base {

std::optional<Endpoint> Endpoint::FromSockAddr(const sockaddr* addr, socklen_t len) {
  Endpoint e;
  if (addr == nullptr || len < static_cast<socklen_t>(sizeof(sa_family_t))) return std::nullopt;
  // The length may exceed the family's structure, so a caller can pass a larger buffer; just the
  // structure's own bytes are copied.
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    std::memcpy(&e.addr_.in, addr, sizeof(sockaddr_in));
    return e;
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    std::memcpy(&e.addr_.in6, addr, sizeof(sockaddr_in6));
    return e;
  }
  return std::nullopt;
}

std::optional<Endpoint> Endpoint::FromIP(std::string_view ip, uint16_t port) {
  const std::string text(ip);  // inet_pton wants a terminated string
  Endpoint e;
  if (::inet_pton(AF_INET, text.c_str(), &e.addr_.in.sin_addr) == 1) {
    e.addr_.in.sin_family = AF_INET;
  } else if (::inet_pton(AF_INET6, text.c_str(), &e.addr_.in6.sin6_addr) == 1) {
    e.addr_.in6.sin6_family = AF_INET6;
  } else {
    return std::nullopt;
  }
  // SetPort picks the field by Family() and does nothing without one, so the family has to be set
  // first.
  e.SetPort(port);
  return e;
}

std::optional<Endpoint> Endpoint::FromBytes(std::span<const uint8_t> ip, uint16_t port) {
  Endpoint e;
  // The size alone decides the family: a 16-byte IPv4-mapped address stays AF_INET6. The bytes are
  // in network order and copied unchanged.
  if (ip.size() == 4) {
    e.addr_.in.sin_family = AF_INET;
    std::memcpy(&e.addr_.in.sin_addr, ip.data(), 4);
  } else if (ip.size() == 16) {
    e.addr_.in6.sin6_family = AF_INET6;
    std::memcpy(&e.addr_.in6.sin6_addr, ip.data(), 16);
  } else {
    return std::nullopt;
  }
  e.SetPort(port);
  return e;
}

uint16_t Endpoint::Port() const {
  switch (Family()) {
    case AF_INET:
      return ntohs(addr_.in.sin_port);
    case AF_INET6:
      return ntohs(addr_.in6.sin6_port);
    default:
      return 0;
  }
}

void Endpoint::SetPort(uint16_t port) {
  if (Family() == AF_INET) addr_.in.sin_port = htons(port);
  if (Family() == AF_INET6) addr_.in6.sin6_port = htons(port);
}

// The span points into this endpoint and is valid only as long as the endpoint lives.
std::span<const uint8_t> Endpoint::IPBytes() const {
  switch (Family()) {
    case AF_INET:
      return {reinterpret_cast<const uint8_t*>(&addr_.in.sin_addr), 4};
    case AF_INET6:
      return {addr_.in6.sin6_addr.s6_addr, 16};
    default:
      return {};
  }
}

bool Endpoint::IsUnspecified() const {
  const std::span<const uint8_t> ip = IPBytes();
  // all_of is true for an empty range, so without the first test an endpoint with no address would
  // count as unspecified.
  return !ip.empty() && std::all_of(ip.begin(), ip.end(), [](uint8_t b) { return b == 0; });
}

bool Endpoint::IsV4Mapped() const {
  return Family() == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&addr_.in6.sin6_addr);
}

socklen_t Endpoint::SockLen() const {
  switch (Family()) {
    case AF_INET:
      return sizeof(sockaddr_in);
    case AF_INET6:
      return sizeof(sockaddr_in6);
    default:
      return 0;
  }
}

std::string Endpoint::IPString() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (Family() == AF_INET) {
    ::inet_ntop(AF_INET, &addr_.in.sin_addr, text, sizeof(text));
  } else if (Family() == AF_INET6) {
    ::inet_ntop(AF_INET6, &addr_.in6.sin6_addr, text, sizeof(text));
  }
  return text;
}

std::string Endpoint::String() const {
  switch (Family()) {
    case AF_INET:
      return fmt::format("{}:{}", IPString(), Port());
    case AF_INET6:
      // The brackets keep the address's colons apart from the port's, as in [::1]:443.
      return fmt::format("[{}]:{}", IPString(), Port());
    default:
      return "<invalid address>";
  }
}

std::array<uint8_t, 16> Endpoint::Mapped() const {
  std::array<uint8_t, 16> ip{};
  if (Family() == AF_INET) {
    ip[10] = 0xff;
    ip[11] = 0xff;
    std::memcpy(&ip[12], &addr_.in.sin_addr, 4);
  } else if (Family() == AF_INET6) {
    std::memcpy(ip.data(), addr_.in6.sin6_addr.s6_addr, 16);
  }
  return ip;
}

bool operator==(const Endpoint& a, const Endpoint& b) {
  // Without a family, Mapped() is all zeros and Port() is 0, the same as for [::]:0, so validity
  // has to be compared first.
  if (!a.IsValid() || !b.IsValid()) return a.IsValid() == b.IsValid();
  return a.Port() == b.Port() && a.Mapped() == b.Mapped();
}

size_t Endpoint::Hash() const {
  const std::array<uint8_t, 16> ip = Mapped();
  uint64_t hi = 0;
  uint64_t lo = 0;
  // The halves are read in the machine's byte order, so hashes can differ between platforms and
  // suit in-memory tables only.
  std::memcpy(&hi, ip.data(), 8);
  std::memcpy(&lo, ip.data() + 8, 8);
  // Constants of a 64-bit multiplicative mix; any odd ones spread the bits.
  uint64_t h = hi * 0x9e3779b97f4a7c15ULL ^ lo;
  h = (h ^ Port()) * 0xbf58476d1ce4e5b9ULL;
  // Multiplication carries bits upward only; the shift brings high bits back down for tables that
  // index by the low ones.
  return static_cast<size_t>(h ^ (h >> 31));
}

}  // namespace base
