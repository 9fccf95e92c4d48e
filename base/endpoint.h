#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace base {

// An IPv4 or IPv6 address and a UDP/TCP port, the one address type of the socket layers. An
// empty endpoint (default-made) has family AF_UNSPEC; it equals only another empty one.
// Equality and hash see an IPv4 address and its IPv4-mapped IPv6 form as one endpoint, since a
// dual-stack socket reports the one as the other; the IPv6 scope ID is kept for the socket calls
// but, like the flow label, is no part of equality or text.
class Endpoint {
 public:
  Endpoint() = default;
  // From a socket call's address; nullopt for families other than IPv4/IPv6 or a short length.
  [[nodiscard]] static std::optional<Endpoint> FromSockAddr(const sockaddr* addr, socklen_t len);
  // From an address's text ("192.0.2.1", "::1") and a port; nullopt when the text is no address.
  [[nodiscard]] static std::optional<Endpoint> FromIP(std::string_view ip, uint16_t port);
  // From 4 (IPv4) or 16 (IPv6) address bytes in network order; nullopt for other lengths.
  [[nodiscard]] static std::optional<Endpoint> FromBytes(std::span<const uint8_t> ip,
                                                         uint16_t port);

  // AF_INET, AF_INET6 or AF_UNSPEC.
  [[nodiscard]] sa_family_t Family() const { return addr_.sa.sa_family; }
  [[nodiscard]] bool IsValid() const { return Family() != AF_UNSPEC; }
  [[nodiscard]] uint16_t Port() const;
  void SetPort(uint16_t port);
  // The address in network order: 4 bytes for IPv4, 16 for IPv6, none when empty.
  [[nodiscard]] std::span<const uint8_t> IPBytes() const;
  // 0.0.0.0 or ::, the address a socket bound to every address has.
  [[nodiscard]] bool IsUnspecified() const;
  // An IPv6 address that holds an IPv4 one (::ffff:a.b.c.d).
  [[nodiscard]] bool IsV4Mapped() const;
  // For bind, connect, sendto and sendmsg.
  [[nodiscard]] const sockaddr* SockAddr() const { return &addr_.sa; }
  [[nodiscard]] socklen_t SockLen() const;

  // "192.0.2.1", "2001:db8::1"; empty for an empty endpoint.
  [[nodiscard]] std::string IPString() const;
  // "192.0.2.1:443", "[2001:db8::1]:443", "<invalid address>" for an empty endpoint.
  [[nodiscard]] std::string String() const;

  friend bool operator==(const Endpoint& a, const Endpoint& b);
  [[nodiscard]] size_t Hash() const;

 private:
  // The address as IPv6, IPv4 mapped: what equality and hash compare.
  [[nodiscard]] std::array<uint8_t, 16> Mapped() const;

  union {
    sockaddr sa;
    sockaddr_in in;
    sockaddr_in6 in6;
  } addr_{};
};

// Room for the address a socket call fills in (recvfrom, recvmsg, getsockname), of any family.
class SockAddrBuffer {
 public:
  [[nodiscard]] sockaddr* Addr() { return reinterpret_cast<sockaddr*>(&storage_); }
  [[nodiscard]] static constexpr socklen_t Capacity() { return sizeof(sockaddr_storage); }
  // The first `len` bytes, as the call reported them; nullopt for families other than IP.
  [[nodiscard]] std::optional<Endpoint> ToEndpoint(socklen_t len) const {
    return Endpoint::FromSockAddr(reinterpret_cast<const sockaddr*>(&storage_), len);
  }

 private:
  sockaddr_storage storage_{};
};

}  // namespace base

template <>
struct std::hash<base::Endpoint> {
  size_t operator()(const base::Endpoint& e) const noexcept { return e.Hash(); }
};

template <>
struct fmt::formatter<base::Endpoint> : fmt::formatter<std::string_view> {
  auto format(const base::Endpoint& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.String(), ctx);
  }
};
