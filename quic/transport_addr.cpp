/*
 * Turns a "host:port" string into a UDP endpoint. The text is first split by string rules alone,
 * and only a well-formed split reaches the system resolver, so malformed input costs no lookup.
 * Failures at either stage come back as an error that quotes the input.
 */
#include "quic/transport_addr.h"

#include <netdb.h>

#include <memory>

#include <fmt/format.h>

namespace quic {

base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  // The last colon is the separator, so "[::1]:443" splits into "[::1]" and "443", while "::1:443"
  // leaves "::1" as host and is refused for its extra colon.
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(
        base::Error(fmt::format("address {}: missing port in address", hostport)));
  }
  std::string_view host = hostport.substr(0, colon);
  const std::string_view port = hostport.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) {
      return std::unexpected(
          base::Error(fmt::format("address {}: missing ']' in address", hostport)));
    }
    // A lone "[" has already failed the check above, so the size is at least 2 and the subtraction
    // cannot wrap. "[]" gives an empty host.
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::unexpected(
        base::Error(fmt::format("address {}: too many colons in address", hostport)));
  }
  if (host.find_first_of("[]") != std::string_view::npos) {
    return std::unexpected(
        base::Error(fmt::format("address {}: unexpected bracket in address", hostport)));
  }
  return std::pair{std::string(host), std::string(port)};
}

base::Result<base::Endpoint> resolveUDPAddr(std::string_view hostport) {
  auto split = splitHostPort(hostport);
  if (!split) return std::unexpected(split.error());
  const auto& [host, port] = *split;
  addrinfo hints{};
  // An empty host becomes a null node name; with AI_PASSIVE that yields the wildcard address, and
  // AF_INET keeps it from being the IPv6 one.
  hints.ai_family = host.empty() ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = host.empty() ? AI_PASSIVE : 0;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    return std::unexpected(base::Error(fmt::format("lookup {}: {}", hostport, ::gai_strerror(rc))));
  }
  // Takes over the list only once the lookup succeeded; the endpoint is built from its first entry
  // before the list is freed on return.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::optional<base::Endpoint> addr =
      base::Endpoint::FromSockAddr(found->ai_addr, found->ai_addrlen);
  if (!addr)
    return std::unexpected(base::Error(fmt::format("lookup {}: not an IP address", hostport)));
  return *addr;
}

}  // namespace quic
