/*
 * Dials and listens for WebSocket connections, plain or over TLS, and passes them to the upgrader.
 * A dial reserves a scope with the resource manager, connects over TCP, gives a duplicate of the
 * socket to the I/O service for the opening handshake, and has the resulting stream upgraded. A
 * listen prepares TLS, binds a TCP listener of its own or takes a share of a common one, and
 * starts a WebSocket listener on top. Dials and listeners share one I/O service, so closing the
 * transport also ends the streams that run on it.
 */
#include "p2p-stack/p2p/transport/websocket/transport.h"

#include <charconv>

#include <fmt/format.h>

#include "base/endpoint.h"
#include "base/select.h"
#include "p2p-stack/core/network/net_addr.h"
#include "p2p-stack/core/network/tcp_conn.h"
#include "p2p-stack/multiaddr/dns_resolver.h"
#include "p2p-stack/multiaddr/protocol.h"
#include "p2p-stack/p2p/net/reuseport/reuseport.h"
#include "p2p-stack/p2p/transport/websocket/addrs.h"
#include "p2p-stack/p2p/transport/websocket/capable_conn.h"
#include "p2p-stack/p2p/transport/websocket/conn.h"
#include "p2p-stack/p2p/transport/websocket/listener.h"
#include "p2p-stack/p2p/transport/websocket/log.h"

namespace p2p::websocket {
namespace {

// The endpoints of "host:port" for `network` ("tcp", "tcp4", "tcp6"): the address itself, or
// the name's addresses of that family.
base::Result<std::vector<base::Endpoint>> Endpoints(const base::Context& ctx,
                                                    const std::string& network,
                                                    const std::string& host_port) {
  // A literal address needs no lookup, whatever `network` says. Otherwise the text is split at its
  // last colon: "example.org:443" gives the name "example.org" and port 443.
  if (auto ip = network::ParseHostPort(host_port)) return std::vector{*ip};
  const size_t colon = host_port.rfind(':');
  const std::string host = host_port.substr(0, colon);
  uint16_t port = 0;
  const std::string port_text = host_port.substr(colon + 1);
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  auto ips = multiaddr::SystemDnsLookup()->LookupIPAddr(ctx, host);
  if (!ips) return std::unexpected(ips.error());
  std::vector<base::Endpoint> out;
  for (const base::Bytes& ip : *ips) {
    // Four bytes are an IPv4 address and sixteen an IPv6 one; plain "tcp" takes both.
    if ((network == "tcp4" && ip.size() != 4) || (network == "tcp6" && ip.size() != 16)) continue;
    if (auto e = base::Endpoint::FromBytes(ip, port)) out.push_back(*e);
  }
  // Success thus means at least one endpoint, which listenTCP relies on when it takes the front
  // one.
  if (out.empty()) {
    return std::unexpected(base::Error(fmt::format("no {} address for {}", network, host)));
  }
  return out;
}

// The address that a listener announces for its bound TCP address: a leading DNS name asked for
// stays in front of the bound address's other components.
multiaddr::Multiaddr Announced(const multiaddr::Multiaddr& asked,
                               const multiaddr::Multiaddr& bound) {
  // Guards the two front() calls below, which need at least one component.
  if (asked.Empty() || bound.Empty()) return bound;
  const int first = asked.Components().front().Code();
  if (first != multiaddr::kDns && first != multiaddr::kDns4 && first != multiaddr::kDns6 &&
      first != multiaddr::kDnsAddr) {
    return bound;
  }
  std::vector<multiaddr::Component> parts(bound.Components().begin(), bound.Components().end());
  parts.front() = asked.Components().front();
  return multiaddr::Multiaddr(std::move(parts));
}

}  // namespace

// The option copies its settings into the transport each time it runs, so one Option can configure
// several transports.
Option WithTLSClientConfig(TLSClientConfig config) {
  return [config = std::move(config)](WebsocketTransport& t) -> base::Result<void> {
    t.tlsClientConf_ = config;
    return {};
  };
}

// Having this set at all is what allows Listen to accept a wss address.
Option WithTLSConfig(TLSServerConfig config) {
  return [config = std::move(config)](WebsocketTransport& t) -> base::Result<void> {
    t.tlsConf_ = config;
    return {};
  };
}

base::Result<std::shared_ptr<WebsocketTransport>> New(
    std::shared_ptr<network::Upgrader> upgrader, std::shared_ptr<network::ResourceManager> rcmgr,
    std::shared_ptr<tcpreuse::ConnMgr> shared_tcp, std::vector<Option> opts) {
  std::shared_ptr<WebsocketTransport> t(new WebsocketTransport());
  t->upgrader_ = std::move(upgrader);
  // Dial calls the resource manager without a null check, so a missing one is replaced here.
  t->rcmgr_ = rcmgr ? std::move(rcmgr) : std::make_shared<network::NullResourceManager>();
  t->sharedTcp_ = std::move(shared_tcp);
  // Options run in the order given, a later one overriding an earlier one for the same setting.
  // The first failure discards the transport.
  for (const Option& opt : opts) {
    if (auto ok = opt(*t); !ok) return std::unexpected(ok.error());
  }
  return t;
}

WebsocketTransport::~WebsocketTransport() { io_.Close(); }

bool WebsocketTransport::CanDial(const multiaddr::Multiaddr& addr) const {
  return IsDialable(addr);
}

std::vector<int> WebsocketTransport::Protocols() const { return {multiaddr::kWs, multiaddr::kWss}; }

// Yields exactly one address, or the error.
base::Result<std::vector<multiaddr::Multiaddr>> WebsocketTransport::Resolve(
    const base::Context& /*ctx*/, const multiaddr::Multiaddr& addr) {
  auto resolved = resolveServerName(addr);
  if (!resolved) return std::unexpected(resolved.error());
  return std::vector{std::move(*resolved)};
}

base::Result<void> WebsocketTransport::Close() {
  io_.Close();
  return {};
}

// Nothing but a secure dial asks for this, so a transport that only listens or dials plain
// WebSocket does not build a client context.
base::Result<std::shared_ptr<tlsContext>> WebsocketTransport::clientTLS() {
  return clientTLS_.Do([&] { return NewClientTLSContext(tlsClientConf_); });
}

base::Result<std::shared_ptr<network::CapableConn>> WebsocketTransport::Dial(
    const base::Context& ctx, const multiaddr::Multiaddr& raddr, const peer::ID& p) {
  // Asked before any network work, so a refused dial opens no socket. From here on, each failure
  // must call Done on the scope, or the reservation would outlive the attempt; the upgrader
  // receives the scope along with the connection.
  auto scope = rcmgr_->OpenConnection(network::Direction::DirOutbound, true, raddr);
  if (!scope) {
    logger().Debug(
        "resource manager blocked outgoing connection",
        {{"peer", p.String()}, {"addr", raddr.String()}, {"error", scope.error().Message()}});
    return std::unexpected(scope.error());
  }
  auto conn = dialConn(ctx, raddr);
  if (!conn) {
    (*scope)->Done();
    return std::unexpected(conn.error());
  }
  auto upgraded =
      upgrader_->Upgrade(ctx, *this, std::move(*conn), network::Direction::DirOutbound, p, *scope);
  if (!upgraded) {
    (*scope)->Done();
    return std::unexpected(upgraded.error());
  }
  return std::shared_ptr<network::CapableConn>(std::make_shared<capableConn>(std::move(*upgraded)));
}

// Connects over TCP first and only then runs the handshake on the I/O task, while this thread
// waits for it or for the context to end.
base::Result<std::shared_ptr<network::RawConn>> WebsocketTransport::dialConn(
    const base::Context& ctx, const multiaddr::Multiaddr& raddr) {
  auto url = parseMultiaddr(raddr);
  if (!url) return std::unexpected(url.error());
  auto parsed = parseWebsocketMultiaddr(raddr);
  auto args = network::DialArgs(parsed->restMultiaddr);
  const bool secure = parsed->isWSS;
  clientHandshake params{.tls = nullptr, .host = args->second, .timeout = kDialHandshakeTimeout};
  if (secure) {
    auto tls = clientTLS();
    if (!tls) return std::unexpected(tls.error());
    params.tls = *tls;
    if (parsed->sni) {
      // The server's name goes in the TLS server name and the Host header; the connection still
      // goes to the host the address gave, with no lookup of that name.
      const std::string& host_port = args->second;
      params.host =
          fmt::format("{}:{}", parsed->sni->Value(), host_port.substr(host_port.rfind(':') + 1));
    }
  }
  // One deadline covers the name lookup, the TCP attempts and the handshake together; the caller's
  // context can end them sooner.
  auto [hctx, cancel] = base::WithTimeout(ctx, kDialHandshakeTimeout);
  base::ScopeExit release([cancel = cancel] { cancel(); });
  auto endpoints = Endpoints(hctx, args->first, args->second);
  if (!endpoints) return std::unexpected(endpoints.error());
  base::Result<std::shared_ptr<network::TcpConn>> tcp =
      std::unexpected(base::Error("no address to dial"));
  // Addresses are tried in order until one connects. If none does, the last attempt's error is
  // reported. Once the context has ended, further attempts would be pointless.
  for (const base::Endpoint& e : *endpoints) {
    tcp = network::DialTcp(hctx, e);
    if (tcp || hctx.IsDone()) break;
  }
  if (!tcp) return std::unexpected(tcp.error());
  // The I/O task gets a descriptor of its own, so the original is closed at once, whether or not
  // the duplication worked.
  auto fd = DupSocket(**tcp);
  (void)(*tcp)->Close();
  if (!fd) return std::unexpected(fd.error());

  auto op = io_.StartClient(std::move(*fd), params);
  bool ended = false;
  // Both events may be ready together. Checking `done` again inside the callback lets a handshake
  // that has finished by then count as finished, not as timed out.
  base::Select().OnEvent(op->done, [] {}).OnDone(hctx, [&] { ended = !op->done.IsFired(); }).Wait();
  if (ended) {
    // Aborting only asks the I/O task to stop. `error` and `stream` may not be read before `done`
    // fires, and the wait uses the background context because `hctx` is already over and would end
    // it immediately.
    if (op->abort) op->abort();
    (void)op->done.Wait(base::Background());
    if (!op->error) {
      // Finished just as the time ran out: the connection is not used.
      auto conn = Conn::NewConn(op->stream, secure);
      // Wrapped only to be closed, so that the peer is not left with an open connection that
      // nobody uses.
      if (conn) (void)conn->Close();
    }
    // Reports why the context ended, not the socket error that the abort itself caused.
    return std::unexpected(hctx.Cause());
  }
  if (op->error) return std::unexpected(*op->error);
  auto conn = Conn::NewConn(op->stream, secure);
  if (!conn) {
    // With no Conn to own the stream, closing goes through the operation's abort.
    op->abort();
    return std::unexpected(base::Error("websocket connection without valid addresses"));
  }
  return std::shared_ptr<network::RawConn>(std::move(conn));
}

base::Result<std::shared_ptr<network::RawListener>> WebsocketTransport::listenTCP(
    const multiaddr::Multiaddr& tcp_addr, bool secure) {
  if (sharedTcp_) {
    // The shared listener sorts connections by their first bytes: a secure one opens with a TLS
    // handshake, a plain one with the HTTP upgrade request.
    auto kind =
        secure ? tcpreuse::DemultiplexedConnType::TLS : tcpreuse::DemultiplexedConnType::HTTP;
    auto shared = sharedTcp_->DemultiplexedListen(tcp_addr, kind);
    if (!shared) return std::unexpected(shared.error());
    return std::shared_ptr<network::RawListener>(std::move(*shared));
  }
  auto args = network::DialArgs(tcp_addr);
  if (!args) return std::unexpected(args.error());
  // The parse result only tells a literal address from a name; PlainListen gets the multiaddr
  // itself.
  if (network::ParseHostPort(args->second)) return reuseport::PlainListen(tcp_addr);
  // A name listens on its first address.
  auto endpoints = Endpoints(base::Background(), args->first, args->second);
  if (!endpoints) return std::unexpected(endpoints.error());
  auto l = network::ListenTcp(endpoints->front());
  if (!l) return std::unexpected(l.error());
  return std::shared_ptr<network::RawListener>(std::move(*l));
}

base::Result<std::shared_ptr<network::Listener>> WebsocketTransport::Listen(
    const multiaddr::Multiaddr& laddr) {
  auto parsed = parseWebsocketMultiaddr(laddr);
  if (!parsed) return std::unexpected(parsed.error());
  std::shared_ptr<tlsContext> tls;
  if (parsed->isWSS) {
    if (!tlsConf_) {
      return std::unexpected(base::Error(fmt::format(
          "cannot listen on wss address {} without a tls server configuration", laddr.String())));
    }
    // Done before binding, so that a bad certificate or key fails without a socket having been
    // opened.
    auto server = NewServerTLSContext(*tlsConf_);
    if (!server) return std::unexpected(server.error());
    tls = *server;
  }
  auto nl = listenTCP(parsed->restMultiaddr, parsed->isWSS);
  if (!nl) return std::unexpected(nl.error());
  // The listener's own address is used because it has the real port when port 0 was asked for.
  auto bound = network::FromNetAddr((*nl)->Addr());
  if (!bound) {
    (void)(*nl)->Close();
    return std::unexpected(bound.error());
  }
  // Starts from the parsed request, so whether it is secure and any server name carry over; only
  // the TCP part changes.
  parsedWebsocketMultiaddr announced = *parsed;
  announced.restMultiaddr = Announced(laddr, *bound);
  // `sampled` is set with a shared TCP listener, which has already read the start of each
  // connection to sort it; those bytes belong to the handshake.
  auto l = listener::Start(io_, {.nl = *nl,
                                 .sampled = sharedTcp_ != nullptr,
                                 .tls = std::move(tls),
                                 .laddr = announced.toMultiaddr()});
  if (!l) return std::unexpected(l.error());
  // Read now, because the next statement moves the listener into the upgrader.
  const multiaddr::Multiaddr own = (*l)->Multiaddr();
  return std::shared_ptr<network::Listener>(
      std::make_shared<transportListener>(upgrader_->UpgradeListener(*this, std::move(*l)), own));
}

}  // namespace p2p::websocket
