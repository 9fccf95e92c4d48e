/*
 * Makes authenticated peer connections over shared QUIC sockets. A dial reserves a resource scope,
 * runs the TLS handshake for the expected peer, wraps the result in a conn, asks the gater and
 * only then registers it in conns_, where flow-control callbacks look up the scope to charge.
 * Listeners are grouped by UDP address, so virtual listeners for different QUIC versions share one
 * underlying listener and one accept loop runner. The tables of listeners, connections and hole
 * punches are each guarded by their own mutex. The transport must be owned by a shared_ptr,
 * because dialing and listening call shared_from_this.
 */
#include "p2p-stack/p2p/transport/quic/transport.h"

#include <fmt/format.h>

#include <algorithm>

#include "p2p-stack/core/network/context.h"
#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/p2p/transport/quic/conn.h"
#include "p2p-stack/p2p/transport/quic/listener.h"
#include "p2p-stack/p2p/transport/quic/log.h"
#include "p2p-stack/p2p/transport/quicreuse/quic_multiaddr.h"
#include "quic/udp_socket.h"

namespace p2p::quic {
namespace {

// Sent to the remote when the handshake succeeded but the local setup after it failed.
constexpr ::quic::qerr::ApplicationErrorCode kDialSetupFailed = 1;
constexpr ::quic::qerr::ApplicationErrorCode kGated = 0x1007;
// The priority of flow-control window growth in the connection's scope.
constexpr uint8_t kWindowIncreasePriority = 152;

}  // namespace

// Sets only the enable flag; NewTransport derives datagramsSupported_ from it after all options
// have run.
transport::Option WithDatagrams(bool enable) {
  return [enable](transport& t) -> base::Result<void> {
    t.enableDatagrams_ = enable;
    return {};
  };
}

// Keeps a pointer to `clock`, which therefore has to outlive the transport.
transport::Option withClock(base::Clock& clock) {
  return [&clock](transport& t) -> base::Result<void> {
    t.clock_ = &clock;
    return {};
  };
}

// `key` must not be null, as it is dereferenced to derive both the peer ID and the TLS identity. A
// private network key is refused before any other work, and a null `rcmgr` is replaced so that
// later code can call it unchecked. `gater` may stay null.
base::Result<std::shared_ptr<transport>> NewTransport(
    crypto::PrivKeyPtr key, std::shared_ptr<quicreuse::ConnManager> conn_manager,
    const network::PSK& psk, std::shared_ptr<network::ConnectionGater> gater,
    std::shared_ptr<network::ResourceManager> rcmgr, std::vector<transport::Option> opts) {
  if (!psk.empty()) {
    logger().Error("QUIC doesn't support private networks yet.");
    return std::unexpected(base::Error("QUIC doesn't support private networks yet"));
  }
  auto local_peer = peer::IDFromPrivateKey(*key);
  if (!local_peer) return std::unexpected(std::move(local_peer).error());
  auto identity = tls::NewIdentity(*key);
  if (!identity) return std::unexpected(std::move(identity).error());
  if (rcmgr == nullptr) rcmgr = std::make_shared<network::NullResourceManager>();
  const auto seed = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              base::RealClock().WallNow().time_since_epoch())
                                              .count());
  std::shared_ptr<transport> t(new transport(std::move(key), std::move(*local_peer),
                                             std::move(*identity), std::move(conn_manager),
                                             std::move(gater), std::move(rcmgr), seed));
  // Options run in order on the finished object, so a later one overrides an earlier one; the
  // first failure discards the transport.
  for (const transport::Option& opt : opts) {
    if (auto ok = opt(*t); !ok) return std::unexpected(std::move(ok).error());
  }
  if (t->enableDatagrams_) t->datagramsSupported_ = true;
  return t;
}

transport::transport(crypto::PrivKeyPtr key, peer::ID local_peer, tls::Identity identity,
                     std::shared_ptr<quicreuse::ConnManager> conn_manager,
                     std::shared_ptr<network::ConnectionGater> gater,
                     std::shared_ptr<network::ResourceManager> rcmgr, uint64_t seed)
    : privKey_(std::move(key)),
      localPeer_(std::move(local_peer)),
      identity_(std::move(identity)),
      connManager_(std::move(conn_manager)),
      gater_(std::move(gater)),
      rcmgr_(std::move(rcmgr)),
      rnd_(seed) {}

// Needs exactly an IP, a UDP and a quic-v1 component. A DNS name in front is refused, and so is a
// trailing peer component, which makes the count four.
bool transport::CanDial(const multiaddr::Multiaddr& addr) const {
  auto c = addr.Components();
  return c.size() == 3 &&
         (c[0].Code() == quicreuse::kCodeIP4 || c[0].Code() == quicreuse::kCodeIP6) &&
         c[1].Code() == quicreuse::kCodeUDP && c[2].Code() == quicreuse::kCodeQUICV1;
}

std::vector<int> transport::Protocols() const { return {quicreuse::kCodeQUICV1}; }

// Changes both flags together, unlike the option, which leaves the second to NewTransport.
void transport::EnableDatagrams(bool enable) {
  enableDatagrams_ = enable;
  datagramsSupported_ = enable;
}

base::Result<std::shared_ptr<network::CapableConn>> transport::Dial(
    const base::Context& ctx, const multiaddr::Multiaddr& raddr, const peer::ID& p) {
  // Only the non-client side of a forced simultaneous connect punches a hole; the client side
  // dials normally below.
  if (auto [forced, is_client, reason] = network::GetSimultaneousConnect(ctx);
      forced && !is_client) {
    return holePunch(ctx, raddr, p);
  }
  auto scope = rcmgr_->OpenConnection(network::Direction::DirOutbound, false, raddr);
  if (!scope) {
    logger().Debug(
        "resource manager blocked outgoing connection",
        {{"peer", p.String()}, {"addr", raddr.String()}, {"error", scope.error().Message()}});
    return std::unexpected(std::move(scope).error());
  }
  auto c = dialWithScope(ctx, raddr, p, *scope);
  // Any failure in dialWithScope ends the scope here, so that function's error paths need not
  // release it. On success the conn has been given the scope.
  if (!c) (*scope)->Done();
  return c;
}

base::Result<std::shared_ptr<network::CapableConn>> transport::dialWithScope(
    const base::Context& ctx, const multiaddr::Multiaddr& raddr, const peer::ID& p,
    const std::shared_ptr<network::ConnManagementScope>& scope) {
  // Done before the handshake, so a peer over its limits is turned away without any traffic.
  if (auto ok = scope->SetPeer(p); !ok) {
    logger().Debug(
        "resource manager blocked outgoing connection for peer",
        {{"peer", p.String()}, {"addr", raddr.String()}, {"error", ok.error().Message()}});
    return std::unexpected(std::move(ok).error());
  }
  tls::PeerConfig tls_config = identity_.ConfigForPeer(p);
  // The same pointer that Listen passes as its association, so the socket layer sees dials and
  // listeners of this transport under one owner.
  const base::Context dial_ctx =
      base::WithValue(ctx, quicreuse::associationKey, static_cast<const void*>(this));
  auto qconn = connManager_->DialQUIC(dial_ctx, raddr, tls_config.Config, windowIncreaseFunc());
  if (!qconn) return std::unexpected(std::move(qconn).error());
  // The handshake's certificate check is expected to have queued the peer's public key by the time
  // DialQUIC returns, so this does not wait.
  std::optional<crypto::PubKeyPtr> remote_key = tls_config.Keys->TryPop();
  if (!remote_key) {
    (void)(*qconn)->CloseWithError(kDialSetupFailed, "");
    return std::unexpected(
        base::Error("p2p/transport/quic BUG: expected remote pub key to be set"));
  }
  // Built from the negotiated version, so it is only available once the handshake is over.
  auto local_multiaddr =
      quicreuse::ToQuicMultiaddr((*qconn)->LocalAddr(), (*qconn)->ConnectionState().Version);
  if (!local_multiaddr) {
    (void)(*qconn)->CloseWithError(kDialSetupFailed, "");
    return std::unexpected(std::move(local_multiaddr).error());
  }
  auto c = std::make_shared<conn>(*qconn, shared_from_this(), scope, localPeer_, *local_multiaddr,
                                  std::move(*remote_key), p, raddr);
  // The gater is asked after the handshake, when the peer's identity is proven. A refused
  // connection is closed and never enters conns_.
  if (gater_ != nullptr &&
      !gater_->InterceptSecured(network::Direction::DirOutbound, p, addrsOf(*c))) {
    (void)(*qconn)->CloseWithError(kGated, "connection gated");
    return std::unexpected(base::Error("secured connection gated"));
  }
  addConn(**qconn, c);
  return c;
}

::quic::handshake::TLSConfig transport::listenTLSConfig() {
  ::quic::handshake::TLSConfig config = identity_.BaseConfig();
  config.NextProtos = {std::string(tls::kALPN)};
  // Each incoming handshake gets a new config from ConfigForPeer with an empty peer ID, as the
  // dialer is not known in advance. The identity is captured by value, so the callback does not
  // depend on the transport's lifetime.
  config.GetConfigForClient = [identity = identity_](::quic::handshake::ClientHelloInfo&)
      -> base::Result<std::optional<::quic::handshake::TLSConfig>> {
    tls::PeerConfig peer_config = identity.ConfigForPeer({});
    peer_config.Config.NextProtos = {std::string(tls::kALPN)};
    return std::optional(std::move(peer_config.Config));
  };
  return config;
}

// Holds the transport weakly: the callback is handed to the socket layer and must not keep the
// transport alive. Once the transport is gone, window growth is refused.
quicreuse::AllowWindowIncreaseFunc transport::windowIncreaseFunc() {
  return [weak = weak_from_this()](::quic::Connection& c, uint64_t size) {
    auto t = weak.lock();
    return t != nullptr && t->allowWindowIncrease(c, size);
  };
}

base::Result<std::shared_ptr<network::Listener>> transport::Listen(
    const multiaddr::Multiaddr& addr) {
  const ::quic::handshake::TLSConfig tls_config = listenTLSConfig();
  auto udp = quicreuse::FromQuicMultiaddr(addr);
  if (!udp) return std::unexpected(std::move(udp).error());
  const auto [udp_addr, version] = *udp;
  // Released after the lock: the last reference to a listener closes it, which takes the lock.
  std::vector<std::shared_ptr<virtualListener>> live;
  // Held through the whole call, including the opening of the socket, so two concurrent calls for
  // one address cannot both find it free.
  std::lock_guard lock(listenersMu_);
  const std::string key = udp_addr.String();
  if (auto it = listeners_.find(key); it != listeners_.end()) {
    for (const listenerEntry& e : it->second) {
      // Entries whose listener is already being destroyed fail to lock and do not count as live.
      if (auto v = e.ref.lock()) live.push_back(std::move(v));
    }
  }
  std::shared_ptr<listener> shared;
  std::shared_ptr<acceptLoopRunner> runner;
  if (!live.empty()) {
    // The live listeners of one address share the same listener and runner, so the first stands
    // for them all.
    shared = live.front()->sharedListener();
    runner = live.front()->runner();
    // One accept queue per version: a second listener of the version would orphan the first's.
    if (std::any_of(live.begin(), live.end(),
                    [&](const auto& v) { return v->version() == version; })) {
      return std::unexpected(base::Error(fmt::format("already listening on {} for quic version {}",
                                                     key, ::quic::protocol::String(version))));
    }
    // TLS and the socket were set up by the first Listen, so a further version is possible only if
    // the underlying listener has an address for it.
    if (!shared->localMultiaddrs().contains(version)) {
      return std::unexpected(base::Error(
          fmt::format("can't listen on quic version {}, underlying listener doesn't support it",
                      ::quic::protocol::String(version))));
    }
  } else {
    auto ln = connManager_->ListenQUICAndAssociate(this, addr, tls_config, windowIncreaseFunc());
    if (!ln) return std::unexpected(std::move(ln).error());
    shared = std::make_shared<listener>(std::move(*ln), shared_from_this());
    runner = std::make_shared<acceptLoopRunner>();
  }
  auto l = std::make_shared<virtualListener>(shared, key, version, shared_from_this(), runner);
  // The table holds a weak reference, so the caller decides how long the listener lives. The raw
  // pointer beside it identifies the entry in closeListener.
  listeners_[key].push_back({l.get(), l});
  return l;
}

// Returns success for a listener no longer in the table, so closing twice does no harm.
base::Result<void> transport::closeListener(const virtualListener& l) {
  std::lock_guard lock(listenersMu_);
  auto it = listeners_.find(l.udpAddr());
  if (it == listeners_.end()) return {};
  auto& list = it->second;
  // Compared by address because a weak reference can no longer be locked once the listener's
  // destructor is running.
  auto pos = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.ptr == &l; });
  if (pos == list.end()) return {};
  // The last virtual listener of the address takes the underlying listener down with it; otherwise
  // only this entry goes and the other versions keep accepting.
  if (list.size() == 1) {
    auto shared = l.sharedListener();
    listeners_.erase(it);
    return shared->Close();
  }
  *pos = list.back();
  // Order in the list carries no meaning, so the last entry fills the gap.
  list.pop_back();
  return {};
}

// Gives an accepted connection to a hole punch waiting for this remote address and peer. False
// means that none waits or that it already has its connection, and `c` stays with the caller.
bool transport::handOffToHolePunch(const ::quic::Connection& qc,
                                   const std::shared_ptr<network::CapableConn>& c) {
  std::lock_guard lock(holePunchingMx_);
  auto it =
      holePunching_.find(holePunchKey{.addr = qc.RemoteAddr().String(), .peer = c->RemotePeer()});
  if (it == holePunching_.end() || it->second->fulfilled) return false;
  // Room for one, and only one gets in: this never waits.
  (void)it->second->connCh.TryPush(c);
  // Set under the same lock as the check above, so a second matching connection is not handed
  // over.
  it->second->fulfilled = true;
  return true;
}

// Keyed by the connection's address in memory, so removeConn has to run before that address can be
// reused.
void transport::addConn(const ::quic::Connection& qc, const std::shared_ptr<conn>& c) {
  std::lock_guard lock(connMx_);
  conns_[&qc] = c;
}

void transport::removeConn(const ::quic::Connection& qc) {
  std::lock_guard lock(connMx_);
  conns_.erase(&qc);
}

bool transport::allowWindowIncrease(::quic::Connection& c, uint64_t size) {
  // The strong reference lives outside the locked block, so connMx_ is not held during the memory
  // reservation, nor if dropping `found` destroys the conn.
  std::shared_ptr<conn> found;
  {
    std::lock_guard lock(connMx_);
    auto it = conns_.find(&c);
    // A connection not yet registered, or already removed, gets no larger window.
    if (it == conns_.end()) return false;
    found = it->second.lock();
  }
  if (found == nullptr) return false;
  return found->Scope()
      ->ReserveMemory(static_cast<int64_t>(size), kWindowIncreasePriority)
      .has_value();
}

}  // namespace p2p::quic
