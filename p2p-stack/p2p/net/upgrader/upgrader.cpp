/*
 * Turns a raw connection into a secured, multiplexed one in a fixed order: private network
 * protection if a key is set, agreement on a security protocol, its handshake, the gater and
 * resource manager checks, and last the multiplexer. The checks come after the handshake because
 * they judge the peer ID it yields. Protocol negotiation blocks on the connection, so it runs
 * through RunInterruptible, which closes the connection when the context ends. A failed upgrade
 * closes the connection and ends its scope; a successful one hands both to a transportConn.
 */
#include "p2p-stack/p2p/net/upgrader/upgrader.h"

#include <fmt/format.h>

#include "base/chan.h"
#include "base/select.h"
#include "base/task.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/log/log.h"
#include "p2p-stack/p2p/net/pnet/psk_conn.h"
#include "p2p-stack/p2p/net/upgrader/listener.h"
#include "p2p-stack/p2p/net/upgrader/transport_conn.h"

namespace p2p::upgrader {

namespace {

const log::Logger& kLog = *new log::Logger("upgrader");

// Limits just the multistream exchange about the multiplexer: negotiateMuxer sets it as a deadline
// and takes it off again.
constexpr base::Duration kMuxerNegotiationTimeout = std::chrono::seconds(60);

// The upgrader's tables hold no handlers: only the chosen ID matters.
base::Result<protocol::ID> ChosenProtocol(base::Result<host::Switch::Negotiated> negotiated) {
  if (!negotiated) return std::unexpected(negotiated.error());
  return std::move(negotiated->Protocol);
}

// The raw connection's addresses for the gater.
class AddrView final : public network::ConnMultiaddrs {
 public:
  AddrView(multiaddr::Multiaddr local, multiaddr::Multiaddr remote)
      : local_(std::move(local)), remote_(std::move(remote)) {}
  multiaddr::Multiaddr LocalMultiaddr() const override { return local_; }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return remote_; }

 private:
  multiaddr::Multiaddr local_;
  multiaddr::Multiaddr remote_;
};

AddrView AddrsOf(network::RawConn& conn) {
  // A connection that offers its own multiaddresses is asked first, because the conversion below
  // yields an empty multiaddress for networks other than TCP.
  if (auto* own = dynamic_cast<network::ConnMultiaddrs*>(&conn)) {
    return {own->LocalMultiaddr(), own->RemoteMultiaddr()};
  }
  return {ToMultiaddr(conn.LocalAddr()), ToMultiaddr(conn.RemoteAddr())};
}

// Runs `fn` on a task of its own and waits for it or for `ctx`; when ctx ends first, `interrupt`
// (closing the connection) makes fn return, and ctx's error is the result. The task is joined
// before this returns.
template <typename T, typename Fn>
base::Result<T> RunInterruptible(const base::Context& ctx, Fn fn,
                                 const std::function<void()>& interrupt) {
  // With room for one result, the push needs no waiting reader: when ctx ends first, the task can
  // still leave its result and finish.
  base::Chan<base::Result<T>> result(1);
  // The lambda refers to fn and result in this stack frame, so the task must end before the
  // function returns. Declared after result, it is also destroyed before it.
  base::Task task([&](const base::Context&) { (void)result.TryPush(fn()); },
                  base::TaskOptions{.name = "upgrade-step"});
  auto got = result.Pop(ctx);
  if (got) return std::move(*got);
  // The interrupt has to come before the join: fn may be blocked on the connection, and joining
  // first could wait for as long as the peer stays silent. A result that arrives after this point
  // is dropped.
  interrupt();
  task.Join();
  return std::unexpected(ctx.Err().value_or(got.error()));
}

}  // namespace

multiaddr::Multiaddr ToMultiaddr(const network::NetAddr& addr) {
  // A prefix test, so "tcp4" and "tcp6" pass as well as "tcp". Other networks, a missing colon and
  // text that doesn't parse give an empty multiaddress, not an error.
  if (addr.Network.rfind("tcp", 0) != 0) return {};
  // The last colon is the one before the port, as an IPv6 host has colons of its own: "[::1]:4001"
  // splits into "[::1]" and "4001", loses its brackets and becomes "/ip6/::1/tcp/4001".
  auto colon = addr.Address.rfind(':');
  if (colon == std::string::npos) return {};
  std::string host = addr.Address.substr(0, colon);
  std::string port = addr.Address.substr(colon + 1);
  bool v6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (v6) host = host.substr(1, host.size() - 2);
  auto parsed =
      multiaddr::Multiaddr::Parse(fmt::format("/{}/{}/tcp/{}", v6 ? "ip6" : "ip4", host, port));
  return parsed ? *parsed : multiaddr::Multiaddr();
}

Option WithClock(base::Clock& clock) {
  // The option and later the upgrader hold the clock by address, so the clock must outlive both.
  return [&clock](upgrader& u) -> base::Result<void> {
    u.clock_ = &clock;
    return {};
  };
}

base::Result<std::shared_ptr<upgrader>> New(
    std::vector<std::shared_ptr<network::SecureTransport>> security,
    std::vector<StreamMuxer> muxers, std::optional<network::PSK> psk,
    std::shared_ptr<network::ResourceManager> rcmgr,
    std::shared_ptr<network::ConnectionGater> gater, std::vector<Option> opts) {
  // The constructor is private and open to New as a friend; std::make_shared could not call it.
  std::shared_ptr<upgrader> u(new upgrader());
  u->psk_ = std::move(psk);
  u->rcmgr_ = std::move(rcmgr);
  u->connGater_ = std::move(gater);
  // The first option that fails ends construction, and the unfinished upgrader is freed with its
  // pointer.
  for (auto& opt : opts) {
    if (auto r = opt(*u); !r) return std::unexpected(r.error());
  }
  if (!u->rcmgr_) u->rcmgr_ = std::make_shared<network::NullResourceManager>();
  // The same ID goes to three places: the table that answers an inbound peer's proposals, the
  // ordered list proposed to an outbound peer, and the vector that leads from the chosen ID back
  // to the multiplexer. They must stay in step. The move comes last because the ID is read before
  // it.
  for (auto& m : muxers) {
    u->muxerMuxer_.AddHandler(m.ID, nullptr);
    u->muxerIDs_.push_back(m.ID);
    u->muxers_.push_back(std::move(m));
  }
  // The same three-way registration for security; the order of the input becomes the order of
  // proposal.
  for (auto& s : security) {
    u->securityMuxer_.AddHandler(s->ID(), nullptr);
    u->securityIDs_.push_back(s->ID());
    u->security_.push_back(std::move(s));
  }
  return u;
}

std::shared_ptr<network::Listener> upgrader::UpgradeListener(
    network::Transport& transport, std::shared_ptr<network::RawListener> raw) {
  // shared_from_this needs the upgrader to be owned by a shared_ptr already, as it is when it
  // comes from New.
  auto l = std::make_shared<listener>(std::move(raw), transport, shared_from_this());
  l->Start();
  return l;
}

base::Result<std::shared_ptr<network::CapableConn>> upgrader::Upgrade(
    const base::Context& ctx, network::Transport& transport, std::shared_ptr<network::RawConn> conn,
    network::Direction dir, const peer::ID& expected,
    std::shared_ptr<network::ConnManagementScope> scope) {
  // The scope is kept here and lent to the inner function, so this one place ends it for each
  // early return in there. After a success it is the connection's close that ends it.
  auto upgraded = upgrade(ctx, transport, std::move(conn), dir, expected, scope);
  if (!upgraded && scope) scope->Done();
  return upgraded;
}

base::Result<std::shared_ptr<network::CapableConn>> upgrader::upgrade(
    const base::Context& ctx, network::Transport& transport, std::shared_ptr<network::RawConn> raw,
    network::Direction dir, const peer::ID& expected,
    const std::shared_ptr<network::ConnManagementScope>& scope) {
  // A dialer must say whom it expects. An inbound upgrade may pass an empty ID and learn the peer
  // from the handshake.
  if (dir == network::Direction::DirOutbound && expected.Empty()) {
    (void)raw->Close();
    return std::unexpected(base::Error("nil peer"));
  }
  // Statistics and addresses are read from the raw connection now; the wrappers put around it
  // later are not asked for them.
  network::ConnStats stat;
  if (auto* s = dynamic_cast<network::ConnStat*>(raw.get())) stat = s->Stat();
  AddrView addrs = AddrsOf(*raw);

  // conn is what the handshake runs over, either the raw connection or the protector around it.
  // raw is kept for closing and for its address.
  std::shared_ptr<network::RawConn> conn = raw;
  if (psk_) {
    // An unusable key is refused here, before anything is sent: 31 bytes fail where 32 are
    // expected.
    auto protected_conn = pnet::NewProtectedConn(*psk_, raw);
    if (!protected_conn) {
      (void)raw->Close();
      return std::unexpected(
          base::Errorf("failed to setup private network protector: {}", protected_conn.error()));
    }
    conn = std::move(*protected_conn);
  } else if (network::ForcePrivateNetwork()) {
    // With no key but private networks enforced, inbound and outbound upgrades are refused alike.
    kLog.Error(
        "tried to dial with no Private Network Protector but usage of Private Networks is forced "
        "by the environment");
    (void)raw->Close();
    return std::unexpected(network::ErrNotInPrivateNetwork);
  }

  auto secured = setupSecurity(ctx, conn, expected, dir);
  if (!secured) {
    (void)conn->Close();
    return std::unexpected(
        base::Errorf("failed to negotiate security protocol: {}", secured.error()));
  }
  // From here on the remote peer ID is the one the security handshake reported, not the one the
  // caller expected.
  auto [sconn, security_id] = std::move(*secured);

  // Shared by the two refusals below. A failed close is just logged, so the caller still receives
  // the refusal as the error.
  auto close_raw = [&] {
    if (auto c = raw->Close(); !c) {
      kLog.Error("failed to close connection", {{"peer", sconn->RemotePeer().String()},
                                                {"addr", addrs.RemoteMultiaddr().String()},
                                                {"error", c.error().Message()}});
    }
  };
  // Without a gater each peer passes.
  if (connGater_ && !connGater_->InterceptSecured(dir, sconn->RemotePeer(), addrs)) {
    close_raw();
    return std::unexpected(base::Error(fmt::format(
        "gater rejected connection with peer {} and addr {} with direction {}",
        sconn->RemotePeer().String(), addrs.RemoteMultiaddr().String(), static_cast<int>(dir))));
  }
  // A scope that already belongs to a peer is left as it is; otherwise the peer is set now, and
  // the resource manager may refuse it.
  if (scope && !scope->PeerScope()) {
    if (auto r = scope->SetPeer(sconn->RemotePeer()); !r) {
      kLog.Debug("resource manager blocked connection for peer",
                 {{"peer", sconn->RemotePeer().String()},
                  {"addr", raw->RemoteAddr().Address},
                  {"error", r.error().Message()}});
      close_raw();
      return std::unexpected(base::Error(fmt::format(
          "resource manager connection with peer {} and addr {} with direction {}",
          sconn->RemotePeer().String(), addrs.RemoteMultiaddr().String(), static_cast<int>(dir))));
    }
  }

  bool server = dir == network::Direction::DirInbound;
  // The peer scope is read after SetPeer, so the multiplexer gets the one just assigned, or null
  // when the upgrade has no scope.
  auto muxed = setupMuxer(ctx, sconn, server, scope ? scope->PeerScope() : nullptr);
  if (!muxed) {
    (void)sconn->Close();
    return std::unexpected(
        base::Errorf("failed to negotiate stream multiplexer: {}", muxed.error()));
  }
  auto [muxer_id, mconn] = std::move(*muxed);
  // The connection takes over the session, the secure channel and the scope. The transport is
  // stored by address and must outlive it.
  return std::make_shared<transportConn>(transportConn::Parts{
      .muxed = std::move(mconn),
      .local = addrs.LocalMultiaddr(),
      .remote = addrs.RemoteMultiaddr(),
      .secure = sconn,
      .transport = &transport,
      .scope = scope,
      .stat = stat,
      .muxer = muxer_id,
      .security = security_id,
      .usedEarlyMuxerNegotiation = sconn->ConnState().UsedEarlyMuxerNegotiation});
}

// Agrees on a protocol, then runs its handshake over the same connection. The direction fixes the
// roles, so one end must be inbound and the other outbound. The handshake is given ctx directly,
// whereas the negotiation before it needs RunInterruptible.
base::Result<std::pair<std::shared_ptr<network::SecureConn>, protocol::ID>> upgrader::setupSecurity(
    const base::Context& ctx, std::shared_ptr<network::RawConn> conn, const peer::ID& expected,
    network::Direction dir) {
  bool server = dir == network::Direction::DirInbound;
  auto st = negotiateSecurity(ctx, conn, server);
  if (!st) return std::unexpected(st.error());
  auto secured = server ? (*st)->SecureInbound(ctx, conn, expected)
                        : (*st)->SecureOutbound(ctx, conn, expected);
  if (!secured) return std::unexpected(secured.error());
  return std::pair{std::move(*secured), (*st)->ID()};
}

base::Result<std::shared_ptr<network::SecureTransport>> upgrader::negotiateSecurity(
    const base::Context& ctx, const std::shared_ptr<network::RawConn>& conn, bool server) {
  // The shared pointer keeps the upgrader and its tables alive while the task uses them.
  auto self = shared_from_this();
  auto chosen = RunInterruptible<protocol::ID>(
      ctx,
      [self, conn, server]() -> base::Result<protocol::ID> {
        // The server answers proposals from its table and the client proposes its list in order,
        // so among protocols both know, the client's order decides.
        return server ? ChosenProtocol(self->securityMuxer_.Negotiate(*conn))
                      : multistream::SelectOneOf(self->securityIDs_, *conn);
      },
      [&] { (void)conn->Close(); });
  if (!chosen) return std::unexpected(chosen.error());
  // Turns the agreed ID back into its transport. Both branches above choose among IDs registered
  // by New, so the error below is reached just if the lists disagree.
  for (const auto& s : security_) {
    if (s->ID() == *chosen) return s;
  }
  return std::unexpected(
      base::Error(fmt::format("selected unknown security transport: {}", *chosen)));
}

const StreamMuxer* upgrader::getMuxerByID(const protocol::ID& id) const {
  // The result points into muxers_, so it holds for as long as that vector is unchanged; New fills
  // it before handing the upgrader out.
  for (const auto& m : muxers_) {
    if (m.ID == id) return &m;
  }
  return nullptr;
}

base::Result<std::pair<protocol::ID, std::shared_ptr<network::MuxedConn>>> upgrader::setupMuxer(
    const base::Context& ctx, std::shared_ptr<network::SecureConn> conn, bool server,
    std::shared_ptr<network::PeerScope> scope) {
  using Chosen = std::pair<protocol::ID, std::shared_ptr<network::MuxedConn>>;
  // A multiplexer agreed inside the security handshake saves the multistream exchange, and the
  // session starts at once. An ID that isn't registered is an error; there is no fall back to
  // negotiating again.
  if (auto early = conn->ConnState().StreamMultiplexer; !early.empty()) {
    const StreamMuxer* m = getMuxerByID(early);
    if (!m) {
      return std::unexpected(base::Error(fmt::format("selected a muxer we don't know: {}", early)));
    }
    auto mconn = m->Muxer->NewConn(conn, server, std::move(scope));
    if (!mconn) return std::unexpected(mconn.error());
    return Chosen{m->ID, std::move(*mconn)};
  }
  auto self = shared_from_this();
  // NewConn runs inside the task too, so closing the connection interrupts a session start as well
  // as the negotiation.
  return RunInterruptible<Chosen>(
      ctx,
      [self, conn, server, scope]() -> base::Result<Chosen> {
        auto m = self->negotiateMuxer(*conn, server);
        if (!m) return std::unexpected(m.error());
        auto mconn = (*m)->Muxer->NewConn(conn, server, scope);
        if (!mconn) return std::unexpected(mconn.error());
        return Chosen{(*m)->ID, std::move(*mconn)};
      },
      [&] { (void)conn->Close(); });
}

base::Result<const StreamMuxer*> upgrader::negotiateMuxer(network::RawConn& conn, bool server) {
  // The time comes from the clock of base::Time, not from clock_, so a clock set with WithClock
  // doesn't move this deadline.
  if (auto r = conn.SetDeadline(base::Time::clock::now() + kMuxerNegotiationTimeout); !r) {
    return std::unexpected(r.error());
  }
  auto chosen = server ? ChosenProtocol(muxerMuxer_.Negotiate(conn))
                       : multistream::SelectOneOf(muxerIDs_, conn);
  if (!chosen) return std::unexpected(chosen.error());
  // The deadline belongs to the connection, not to the exchange. Left in place, it would hit the
  // running session 60 seconds after the negotiation began. On the error returns it may stay set,
  // since the caller then closes the connection.
  if (auto r = conn.SetDeadline(std::nullopt); !r) return std::unexpected(r.error());
  const StreamMuxer* m = getMuxerByID(*chosen);
  if (!m) return std::unexpected(base::Error("selected protocol we don't have a transport for"));
  return m;
}

}  // namespace p2p::upgrader
