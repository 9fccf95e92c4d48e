#pragma once

// WebSocket addresses: the multiaddress forms the transport takes (HOST/tcp/PORT followed by /ws,
// /wss, /tls/ws or /tls/sni/NAME/ws), their parsed and canonical forms, and the conversions
// between them and the URL-shaped network addresses ("ws://192.0.2.1:80") the WebSocket side
// speaks. The conversions are registered with the network address codec at program start.
// Threading: plain functions of their arguments.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "p2p-stack/core/network/security.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::websocket {

// The network name of a WebSocket network address.
inline constexpr std::string_view kNetwork = "websocket";

// /wss, /tls and /ws, and /tls/ws: built once, held for the program's life.
[[nodiscard]] const multiaddr::Multiaddr& wssComponent();
[[nodiscard]] const multiaddr::Multiaddr& tlsComponent();
[[nodiscard]] const multiaddr::Multiaddr& wsComponent();
[[nodiscard]] const multiaddr::Multiaddr& tlsWsAddr();

struct parsedWebsocketMultiaddr {
  bool isWSS = false;
  // The /sni component, when the address names a server.
  std::optional<multiaddr::Component> sni;
  // The address before the WebSocket part.
  multiaddr::Multiaddr restMultiaddr;

  // The canonical form: rest, then /ws, /tls/ws or /tls/sni/NAME/ws. /wss comes back as /tls/ws
  // and whatever followed the WebSocket part is gone.
  [[nodiscard]] multiaddr::Multiaddr toMultiaddr() const;
};

// The parsed form; "not a websocket multiaddr" without a /ws (or /wss).
[[nodiscard]] base::Result<parsedWebsocketMultiaddr> parseWebsocketMultiaddr(
    const multiaddr::Multiaddr& addr);

// Exactly one host, /tcp, then /ws, /tls/sni/NAME/ws, /tls/ws or /wss, and nothing after.
[[nodiscard]] bool IsDialable(const multiaddr::Multiaddr& addr);

// The URL to dial: "ws://" or "wss://" and the host:port text (IPv6 in brackets, a name as
// written), no path. A rest on anything but TCP fails with "unsupported websocket network %s".
[[nodiscard]] base::Result<std::string> parseMultiaddr(const multiaddr::Multiaddr& addr);

// A WebSocket network address: network "websocket", the URL as its text.
[[nodiscard]] network::NetAddr NewAddrWithScheme(std::string_view host_port, bool secure);

// The network address of parseMultiaddr's URL.
[[nodiscard]] base::Result<network::NetAddr> ConvertWebsocketMultiaddrToNetAddr(
    const multiaddr::Multiaddr& addr);

// The multiaddress of a WebSocket network address: /ip4|ip6/ADDRESS/tcp/PORT or
// /dns/NAME/tcp/PORT, then /ws or /wss by the scheme.
[[nodiscard]] base::Result<multiaddr::Multiaddr> ParseWebsocketNetAddr(
    const network::NetAddr& addr);

// The address with a TLS server name taken from its first dns, dns4 or dns6 component when it is
// secure and names none; unchanged otherwise.
[[nodiscard]] base::Result<multiaddr::Multiaddr> resolveServerName(
    const multiaddr::Multiaddr& addr);

}  // namespace p2p::websocket
