/*
 * Turns addresses into upgraded connections and listeners. A dial reserves a scope with the
 * resource manager, connects through one of four dialers, tunes the socket, optionally wraps it
 * for metrics and then hands connection and scope to the upgrader. Listening takes a raw listener
 * from the shared manager or from the transport's own port-reuse state, optionally wraps it, and
 * passes it on in the same way. Options write the private fields during construction, and later
 * calls only read them.
 */
#include "p2p-stack/p2p/transport/tcp/tcp.h"

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/error.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/core/network/net_addr.h"
#include "p2p-stack/multiaddr/protocol.h"
#include "p2p-stack/p2p/net/reuseport/reuseport.h"
#include "p2p-stack/p2p/transport/tcp/log.h"
#include "p2p-stack/p2p/transport/tcp/metrics.h"

namespace p2p::tcp {
namespace {

constexpr base::Duration kKeepAlivePeriod = std::chrono::seconds(30);

}  // namespace

void tryLinger(network::RawConn& conn, int seconds) {
  // With linger 0, closing the socket resets the connection and discards unsent data, so the
  // closing side keeps no TIME-WAIT state.
  if (auto* l = dynamic_cast<network::canLinger*>(&conn)) (void)l->SetLinger(seconds);
}

void tryKeepAlive(network::RawConn& conn) {
  auto* k = dynamic_cast<network::canKeepAlive*>(&conn);
  if (k == nullptr) {
    logger().Error("Can't set TCP keepalives.");
    return;
  }
  if (auto ok = k->SetKeepAlive(true); !ok) {
    // EINVAL is logged at debug level and other failures as errors; in both cases the period below
    // is left unset.
    const bool invalid = base::IsErrno(ok.error(), EINVAL);
    logger().Log(invalid ? log::Level::kDebug : log::Level::kError,
                 "failed to enable TCP keepalive", {{"error", ok.error().Message()}});
    return;
  }
  if (auto ok = k->SetKeepAlivePeriod(kKeepAlivePeriod); !ok) {
    logger().Error("failed set keepalive period", {{"error", ok.error().Message()}});
  }
}

Option DisableReuseport() {
  return [](TcpTransport& t) -> base::Result<void> {
    t.disableReuseport_ = true;
    return {};
  };
}

Option WithMetrics(std::shared_ptr<aggregatingCollector> collector) {
  return [collector = std::move(collector)](TcpTransport& t) -> base::Result<void> {
    t.enableMetrics_ = true;
    // Copied, not moved, because an Option can be applied more than once. A null collector is
    // stored as it is; the default one is chosen when a connection is wrapped.
    t.metricsCollector_ = collector;
    return {};
  };
}

Option WithConnectionTimeout(base::Duration timeout) {
  return [timeout](TcpTransport& t) -> base::Result<void> {
    t.connectTimeout_ = timeout;
    return {};
  };
}

Option WithDialerForAddr(DialerForAddr dialer) {
  return [dialer = std::move(dialer)](TcpTransport& t) -> base::Result<void> {
    t.overrideDialerForAddr_ = dialer;
    return {};
  };
}

base::Result<std::shared_ptr<TcpTransport>> NewTCPTransport(
    std::shared_ptr<network::Upgrader> upgrader, std::shared_ptr<network::ResourceManager> rcmgr,
    std::shared_ptr<tcpreuse::ConnMgr> shared_tcp, std::vector<Option> opts) {
  // The constructor is private, so std::make_shared cannot reach it; this function is a friend and
  // calls new itself.
  std::shared_ptr<TcpTransport> t(new TcpTransport());
  t->upgrader_ = std::move(upgrader);
  t->rcmgr_ = rcmgr ? std::move(rcmgr) : std::make_shared<network::NullResourceManager>();
  t->sharedTcp_ = std::move(shared_tcp);
  // Options run in the order given, so the later of two that set the same field wins. An error
  // drops the half-configured transport.
  for (const Option& opt : opts) {
    if (auto ok = opt(*t); !ok) return std::unexpected(ok.error());
  }
  return t;
}

bool TcpTransport::CanDial(const multiaddr::Multiaddr& addr) const {
  auto c = addr.Components();
  return c.size() == 2 && (c[0].Code() == multiaddr::kIp4 || c[0].Code() == multiaddr::kIp6) &&
         c[1].Code() == multiaddr::kTcp;
}

std::vector<int> TcpTransport::Protocols() const { return {multiaddr::kTcp}; }

bool TcpTransport::UseReuseport() const {
  return !disableReuseport_ && reuseport::ReuseportIsAvailable();
}

base::Result<std::shared_ptr<network::CapableConn>> TcpTransport::Dial(
    const base::Context& ctx, const multiaddr::Multiaddr& raddr, const peer::ID& p) {
  return dial(ctx, raddr, p, nullptr);
}

base::Result<std::shared_ptr<network::CapableConn>> TcpTransport::DialWithUpdates(
    const base::Context& ctx, const multiaddr::Multiaddr& raddr, const peer::ID& p,
    base::Chan<network::DialUpdate>& updates) {
  return dial(ctx, raddr, p, &updates);
}

base::Result<std::shared_ptr<network::CapableConn>> TcpTransport::dial(
    const base::Context& ctx, const multiaddr::Multiaddr& raddr, const peer::ID& p,
    base::Chan<network::DialUpdate>* updates) {
  // The scope is opened before any socket, so a refused dial costs no network traffic.
  auto scope = rcmgr_->OpenConnection(network::Direction::DirOutbound, true, raddr);
  if (!scope) {
    logger().Debug(
        "resource manager blocked outgoing connection",
        {{"peer", p.String()}, {"addr", raddr.String()}, {"error", scope.error().Message()}});
    return std::unexpected(scope.error());
  }
  // Once the scope is open, error returns must go through here, or its reservation would stay
  // held. On success it is left open, since the connection goes on using it.
  const auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<network::CapableConn>> {
    (*scope)->Done();
    return std::unexpected(std::move(err));
  };
  if (auto ok = (*scope)->SetPeer(p); !ok) {
    logger().Debug(
        "resource manager blocked outgoing connection for peer",
        {{"peer", p.String()}, {"addr", raddr.String()}, {"error", ok.error().Message()}});
    return fail(ok.error());
  }
  auto raw = maDial(ctx, raddr);
  if (!raw) return fail(raw.error());
  std::shared_ptr<network::RawConn> conn = std::move(*raw);
  // Tuning comes before any wrapping, so the capability casts see the connection just as the
  // dialer returned it.
  tryLinger(*conn, 0);
  tryKeepAlive(*conn);
  if (enableMetrics_) {
    // `conn` is copied into the call so that it can still be closed here if wrapping fails.
    auto traced = newTracingConn(conn, metricsCollector_, true);
    if (!traced) {
      (void)conn->Close();
      return fail(traced.error());
    }
    conn = std::move(*traced);
  }
  // Sent once the TCP connect is done and before the upgrade begins. The result is ignored, so a
  // reader that is not keeping up cannot delay or fail the dial.
  if (updates != nullptr) {
    (void)updates->TryPush(
        network::DialUpdate{.Kind = network::DialUpdateKind::UpdateKindHandshakeProgressed,
                            .Addr = raddr,
                            .Conn = nullptr,
                            .Err = std::nullopt});
  }
  // When both peers dial each other at once, each is a TCP initiator, yet the handshake needs two
  // different roles. The side told that it is not the client upgrades as inbound; its metrics
  // still count the connection as outgoing.
  auto direction = network::Direction::DirOutbound;
  if (auto [forced, is_client, reason] = network::GetSimultaneousConnect(ctx);
      forced && !is_client) {
    direction = network::Direction::DirInbound;
  }
  auto upgraded = upgrader_->Upgrade(ctx, *this, std::move(conn), direction, p, *scope);
  if (!upgraded) return fail(upgraded.error());
  return upgraded;
}

base::Result<std::shared_ptr<network::RawConn>> TcpTransport::maDial(
    const base::Context& ctx, const multiaddr::Multiaddr& raddr) {
  // The bound covers the connect only: the upgrade runs under the caller's context.
  base::Context dial_ctx = ctx;
  std::optional<base::CancelFunc> cancel;
  if (connectTimeout_ > base::Duration::zero()) {
    auto [bounded, stop] = base::WithTimeout(ctx, connectTimeout_);
    dial_ctx = bounded;
    cancel = stop;
  }
  // Runs after the chosen dialer has returned, and frees the timeout's context on success and
  // failure alike.
  base::ScopeExit release([&] {
    if (cancel) (*cancel)();
  });
  // The order is the precedence: a custom dialer overrides even the shared manager, and port reuse
  // matters only when neither is set.
  if (overrideDialerForAddr_) return customDial(dial_ctx, raddr);
  if (sharedTcp_) return sharedTcp_->DialContext(dial_ctx, raddr);
  if (UseReuseport()) return reuse_.DialContext(dial_ctx, raddr);
  return reuseport::PlainDial(dial_ctx, raddr);
}

base::Result<std::shared_ptr<network::RawConn>> TcpTransport::customDial(
    const base::Context& ctx, const multiaddr::Multiaddr& raddr) {
  auto args = network::DialArgs(raddr);
  if (!args) return std::unexpected(args.error());
  auto dialer = overrideDialerForAddr_(raddr);
  if (!dialer) return std::unexpected(dialer.error());
  // A dialer function may succeed and still return null; that becomes an error here instead of a
  // null dereference below.
  if (*dialer == nullptr) {
    return std::unexpected(
        base::Error(fmt::format("dialer for address {} is nil", raddr.String())));
  }
  static const std::set<std::string> kNetworks = {"tcp",  "tcp4", "tcp6", "udp",
                                                  "udp4", "udp6", "unix"};
  // Checked before the call, so a custom dialer is handed only network names from this set.
  if (!kNetworks.contains(args->first)) {
    return std::unexpected(base::Error(fmt::format("unrecognized network: {}", args->first)));
  }
  return (*dialer)->DialContext(ctx, args->first, args->second);
}

base::Result<std::shared_ptr<network::RawListener>> TcpTransport::unsharedMAListen(
    const multiaddr::Multiaddr& laddr) {
  // This is the same `reuse_` that maDial uses, which is how later dials can leave from the port
  // opened here.
  if (UseReuseport()) return reuse_.Listen(laddr);
  return reuseport::PlainListen(laddr);
}

base::Result<std::shared_ptr<network::Listener>> TcpTransport::Listen(
    const multiaddr::Multiaddr& laddr) {
  std::shared_ptr<network::RawListener> l;
  if (sharedTcp_) {
    auto shared =
        sharedTcp_->DemultiplexedListen(laddr, tcpreuse::DemultiplexedConnType::MultistreamSelect);
    if (!shared) return std::unexpected(shared.error());
    l = std::move(*shared);
  } else {
    auto raw = unsharedMAListen(laddr);
    if (!raw) return std::unexpected(raw.error());
    l = std::move(*raw);
  }
  if (enableMetrics_) {
    // The tuning listener sits inside the tracing one, so an accepted socket gets linger 0 and
    // keep-alive before it is wrapped.
    l = std::make_shared<tracingListener>(std::make_shared<tcpListener>(std::move(l), 0),
                                          metricsCollector_);
  }
  return upgrader_->UpgradeListener(*this, std::move(l));
}

}  // namespace p2p::tcp
