/*
 * Translates between WebSocket multiaddresses and network addresses whose text is a ws or wss URL.
 * The multiaddress side goes through parseWebsocketMultiaddr, which separates the underlying TCP
 * address from the TLS flag and the SNI; URL building and server name resolution both start from
 * that result. The way back splits the URL and rebuilds the components. Both directions are
 * registered as converters during static initialisation.
 */
#include "p2p-stack/p2p/transport/websocket/addrs.h"

#include <charconv>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/endpoint.h"
#include "p2p-stack/core/network/net_addr.h"
#include "p2p-stack/multiaddr/protocol.h"

namespace p2p::websocket {
namespace {

using multiaddr::Component;
using multiaddr::Multiaddr;

// Never freed, so the reference stays valid even while other statics are destroyed. The parse
// result is dereferenced unchecked: pass only literals known to parse.
const Multiaddr& Built(std::string_view text) { return *new Multiaddr(*Multiaddr::Parse(text)); }

Multiaddr Slice(std::span<const Component> parts, size_t begin, size_t end) {
  return Multiaddr(std::vector<Component>(parts.begin() + static_cast<ptrdiff_t>(begin),
                                          parts.begin() + static_cast<ptrdiff_t>(end)));
}

std::optional<size_t> LastIndexOf(std::span<const Component> parts, int code) {
  // `i` stays one above the index examined, so the unsigned counter ends at 0 without wrapping; an
  // empty span gives nullopt.
  for (size_t i = parts.size(); i > 0; --i) {
    if (parts[i - 1].Code() == code) return i - 1;
  }
  return std::nullopt;
}

bool IsHost(int code) {
  return code == multiaddr::kIp4 || code == multiaddr::kIp6 || code == multiaddr::kDns ||
         code == multiaddr::kDns4 || code == multiaddr::kDns6 || code == multiaddr::kDnsAddr;
}

// The parts of "scheme://host:port" that the conversions need; `port` is empty when absent.
struct urlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<urlParts> SplitURL(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  urlParts parts;
  parts.scheme = std::string(url.substr(0, sep));
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) parts.port = std::string(after.substr(1));
    return parts;
  }
  // Without a colon `colon` is npos, so the substr below takes the whole authority as host and the
  // port stays empty.
  const size_t colon = authority.rfind(':');
  parts.host = std::string(authority.substr(0, colon));
  if (colon != std::string_view::npos) parts.port = std::string(authority.substr(colon + 1));
  return parts;
}

// Registered with the codec before main: generic code turns a WebSocket connection's address
// into a multiaddress and back without knowing this package.
[[maybe_unused]] const bool kRegistered = [] {
  network::RegisterNetAddrConverter(std::string(kNetwork), &ParseWebsocketNetAddr);
  network::RegisterMultiaddrConverter("ws", &ConvertWebsocketMultiaddrToNetAddr);
  network::RegisterMultiaddrConverter("wss", &ConvertWebsocketMultiaddrToNetAddr);
  return true;
}();

}  // namespace

const Multiaddr& wssComponent() {
  static const Multiaddr& addr = Built("/wss");
  return addr;
}

const Multiaddr& tlsComponent() {
  static const Multiaddr& addr = Built("/tls");
  return addr;
}

const Multiaddr& wsComponent() {
  static const Multiaddr& addr = Built("/ws");
  return addr;
}

const Multiaddr& tlsWsAddr() {
  static const Multiaddr& addr = Built("/tls/ws");
  return addr;
}

// Writes /ws, /tls/ws or /tls/sni/NAME/ws after the rest, never the short /wss. An SNI is left out
// when isWSS is false.
Multiaddr parsedWebsocketMultiaddr::toMultiaddr() const {
  if (!isWSS) return restMultiaddr.Encapsulate(wsComponent());
  if (!sni) return restMultiaddr.Encapsulate(tlsWsAddr());
  return restMultiaddr.Encapsulate(tlsComponent())
      .Encapsulate(Multiaddr(*sni))
      .Encapsulate(wsComponent());
}

base::Result<parsedWebsocketMultiaddr> parseWebsocketMultiaddr(const Multiaddr& addr) {
  Multiaddr normalised = addr;
  if (auto wss = LastIndexOf(addr.Components(), multiaddr::kWss)) {
    normalised = Slice(addr.Components(), 0, *wss).Encapsulate(tlsWsAddr());
  }
  const auto parts = normalised.Components();
  const auto ws = LastIndexOf(parts, multiaddr::kWs);
  if (!ws) return std::unexpected(base::Error("not a websocket multiaddr"));
  parsedWebsocketMultiaddr parsed;
  // Final for plain ws; the loop shortens it if it finds a TLS component.
  parsed.restMultiaddr = Slice(parts, 0, *ws);
  // Backwards from the end, the first component never examined: a leading host stays the host.
  for (size_t i = *ws; i > 1; --i) {
    const Component& c = parts[i - 1];
    // Walking backwards meets the SNI before its TLS component, so it is recorded first and counts
    // only if TLS follows.
    if (c.Code() == multiaddr::kSni) {
      parsed.sni = c;
    } else if (c.Code() == multiaddr::kTls) {
      parsed.isWSS = true;
      // Cutting before TLS takes the SNI out of the rest too, so toMultiaddr can append both
      // without doubling them.
      parsed.restMultiaddr = Slice(parts, 0, i - 1);
      break;
    }
  }
  return parsed;
}

bool IsDialable(const Multiaddr& addr) {
  const auto c = addr.Components();
  // The size check comes first because it guards both index reads and leaves the tail at least one
  // component.
  if (c.size() < 3 || !IsHost(c[0].Code()) || c[1].Code() != multiaddr::kTcp) return false;
  const auto tail = c.subspan(2);
  // The whole tail must match, so a further component after /ws, such as a peer ID, makes the
  // address not dialable.
  switch (tail.size()) {
    case 1:
      return tail[0].Code() == multiaddr::kWs || tail[0].Code() == multiaddr::kWss;
    case 2:
      return tail[0].Code() == multiaddr::kTls && tail[1].Code() == multiaddr::kWs;
    case 3:
      return tail[0].Code() == multiaddr::kTls && tail[1].Code() == multiaddr::kSni &&
             tail[2].Code() == multiaddr::kWs;
    default:
      return false;
  }
}

// The URL carries only scheme, host and port; an SNI in the multiaddress does not appear in it.
base::Result<std::string> parseMultiaddr(const Multiaddr& addr) {
  auto parsed = parseWebsocketMultiaddr(addr);
  if (!parsed) return std::unexpected(parsed.error());
  auto args = network::DialArgs(parsed->restMultiaddr);
  if (!args) return std::unexpected(args.error());
  const std::string& net = args->first;
  if (net != "tcp" && net != "tcp4" && net != "tcp6") {
    return std::unexpected(base::Error(fmt::format("unsupported websocket network {}", net)));
  }
  return fmt::format("{}://{}", parsed->isWSS ? "wss" : "ws", args->second);
}

network::NetAddr NewAddrWithScheme(std::string_view host_port, bool secure) {
  return {.Network = std::string(kNetwork),
          .Address = fmt::format("{}://{}", secure ? "wss" : "ws", host_port)};
}

base::Result<network::NetAddr> ConvertWebsocketMultiaddrToNetAddr(const Multiaddr& addr) {
  auto url = parseMultiaddr(addr);
  if (!url) return std::unexpected(url.error());
  return network::NetAddr{.Network = std::string(kNetwork), .Address = std::move(*url)};
}

base::Result<Multiaddr> ParseWebsocketNetAddr(const network::NetAddr& addr) {
  std::optional<urlParts> url;
  // For another network `url` stays empty and falls into the same error as a malformed URL.
  if (addr.Network == kNetwork) url = SplitURL(addr.Address);
  if (!url || (url->scheme != "ws" && url->scheme != "wss")) {
    return std::unexpected(base::Error("not a websocket address"));
  }
  // No default port is filled in for either scheme.
  if (url->port.empty()) {
    return std::unexpected(base::Error(fmt::format("invalid port in url: '\"{}\"'", addr.Address)));
  }
  int port = 0;
  const char* end = url->port.data() + url->port.size();
  const auto [stop, ec] = std::from_chars(url->port.data(), end, port);
  // from_chars stops at the first character it can't use, so "80x" parses as 80 but fails the
  // `stop` test. A value too large for int is reported as out of range.
  if (ec != std::errc() || stop != end) {
    const char* why =
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return std::unexpected(base::Error(fmt::format(
        "failed to parse port '\"{}\"': parsing \"{}\": {}", url->port, url->port, why)));
  }
  // Only a starting value: both branches below overwrite it.
  base::Result<Multiaddr> tcp = std::unexpected(base::Error(""));
  // The port 0 is a filler, as only the family and IP text are used. A host that is no IP literal
  // becomes a /dns component.
  if (auto ip = base::Endpoint::FromIP(url->host, 0)) {
    tcp = Multiaddr::Parse(fmt::format("/{}/{}/tcp/{}", ip->Family() == AF_INET6 ? "ip6" : "ip4",
                                       ip->IPString(), port));
  } else {
    tcp = Multiaddr::Parse(fmt::format("/dns/{}/tcp/{}", url->host, port));
  }
  if (!tcp) return std::unexpected(tcp.error());
  return tcp->Encapsulate(url->scheme == "wss" ? wssComponent() : wsComponent());
}

// Makes the TLS server name explicit: /dns4/a.example/tcp/443/wss becomes
// /dns4/a.example/tcp/443/tls/sni/a.example/ws. An SNI already present is kept, and plain ws
// addresses come back unchanged.
base::Result<Multiaddr> resolveServerName(const Multiaddr& addr) {
  auto parsed = parseWebsocketMultiaddr(addr);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->isWSS) return addr;
  if (!parsed->sni) {
    std::optional<std::string> name;
    for (const Component& c : parsed->restMultiaddr.Components()) {
      // The first match wins; a /dnsaddr component is not taken as a server name.
      if (c.Code() == multiaddr::kDns || c.Code() == multiaddr::kDns4 ||
          c.Code() == multiaddr::kDns6) {
        name = c.Value();
        break;
      }
    }
    // With an IP host there is no name to use, so the address is returned as given, a /wss ending
    // included.
    if (!name) return addr;
    auto sni = Component::New("sni", *name);
    if (!sni) return std::unexpected(sni.error());
    parsed->sni = std::move(*sni);
  }
  return parsed->toMultiaddr();
}

}  // namespace p2p::websocket
