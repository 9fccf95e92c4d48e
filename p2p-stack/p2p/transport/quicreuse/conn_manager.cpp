/*
 * Routes QUIC listens and dials to one of two socket pools, chosen by address family, and keeps a
 * table of QUIC listeners by bound address so that several protocols can share one socket.
 * NewConnManager applies the options first, then builds the client and server settings and the
 * pools. A listen finds or creates a table entry and adds its protocol; a callback on close drops
 * the count, and the last one closes the shared listener. Dials bypass the table and take a
 * referenced socket from the pool.
 */
#include "p2p-stack/p2p/transport/quicreuse/conn_manager.h"

#include <netinet/in.h>

#include <cstdlib>

#include "p2p-stack/p2p/transport/quicreuse/nonquic_packet_conn.h"
#include "p2p-stack/p2p/transport/quicreuse/quic_multiaddr.h"

namespace p2p::quicreuse {

namespace {

std::string_view NetworkOf(const base::Endpoint& addr) {
  return addr.Family() == AF_INET6 ? "udp6" : "udp4";
}

}  // namespace

Option withListenUDP(ListenUDPFunc fn) {
  return [fn = std::move(fn)](ConnManager& m) -> base::Result<void> {
    m.listenUDP_ = fn;
    return {};
  };
}

Option withSourceIPSelectorFn(SourceIPSelectorFunc fn) {
  return [fn = std::move(fn)](ConnManager& m) -> base::Result<void> {
    m.sourceIPSelectorFn_ = fn;
    return {};
  };
}

Option withClock(base::Clock& clock) {
  // Holds the clock's address, not a copy: it must outlive the manager, whose pools and packet
  // conns also work from it.
  return [&clock](ConnManager& m) -> base::Result<void> {
    m.clock_ = &clock;
    return {};
  };
}

Option withQUICConfig(::quic::Config config) {
  return [config = std::move(config)](ConnManager& m) -> base::Result<void> {
    m.baseConfig_ = config.Clone();
    return {};
  };
}

Option withTracerFactories(TracerFactories factories) {
  return [factories = std::move(factories)](ConnManager& m) -> base::Result<void> {
    m.tracers_ = factories;
    return {};
  };
}

Option EnableMetrics(base::metrics::Registerer* registerer) {
  return [registerer](ConnManager& m) -> base::Result<void> {
    m.enableMetrics_ = true;
    if (registerer != nullptr) m.registerer_ = registerer;
    return {};
  };
}

ConnManager::ConnManager(::quic::StatelessResetKey srk,
                         ::quic::handshake::TokenProtectorKey token_key)
    : srk_(srk), tokenKey_(token_key) {}

base::Result<std::shared_ptr<ConnManager>> NewConnManager(
    ::quic::StatelessResetKey srk, ::quic::handshake::TokenProtectorKey token_key,
    std::vector<Option> options) {
  std::shared_ptr<ConnManager> m(new ConnManager(srk, token_key));
  // Options run before the settings and pools below are built, as these copy what the options set.
  // On an error m is destroyed with both pools still null, which Close allows for.
  for (const Option& option : options) {
    if (auto ok = option(*m); !ok) return std::unexpected(std::move(ok).error());
  }
  m->clientConfig_ = m->baseConfig_.Clone();
  const char* qlog_dir = std::getenv("QLOGDIR");
  m->clientConfig_.Tracer = tracerHook{
      .make = m->tracers_,
      .registerer = m->enableMetrics_ ? m->registerer_ : nullptr,
      .qlogDir = qlog_dir != nullptr ? qlog_dir : "",
      .clock = m->clock_,
  };
  // Cloned after the tracer hook is in place, so listening connections get it too.
  m->serverConfig_ = m->clientConfig_.Clone();
  m->reuseUDP4_ = std::make_unique<reuse>(m->srk_, m->tokenKey_, m->listenUDP_,
                                          m->sourceIPSelectorFn_, *m->clock_);
  m->reuseUDP6_ = std::make_unique<reuse>(m->srk_, m->tokenKey_, m->listenUDP_,
                                          m->sourceIPSelectorFn_, *m->clock_);
  return m;
}

ConnManager::~ConnManager() { (void)Close(); }

base::Result<reuse*> ConnManager::getReuse(std::string_view network) {
  if (network == "udp4") return reuseUDP4_.get();
  if (network == "udp6") return reuseUDP6_.get();
  return std::unexpected(base::Error("invalid network: must be either udp4 or udp6"));
}

base::Result<std::shared_ptr<QUICListener>> ConnManager::ListenQUIC(
    const multiaddr::Multiaddr& addr, const ::quic::handshake::TLSConfig& tls,
    AllowWindowIncreaseFunc allow) {
  return ListenQUICAndAssociate(nullptr, addr, tls, std::move(allow));
}

base::Result<std::shared_ptr<QUICListener>> ConnManager::ListenQUICAndAssociate(
    const void* association, const multiaddr::Multiaddr& addr,
    const ::quic::handshake::TLSConfig& tls, AllowWindowIncreaseFunc allow) {
  auto udp = FromQuicMultiaddr(addr);
  if (!udp) return std::unexpected(std::move(udp).error());
  const base::Endpoint& laddr = udp->first;
  const std::string_view network = NetworkOf(laddr);

  // Held through lookup, bind and insert, so two listens on the same address cannot both open a
  // socket for it.
  std::lock_guard lock(quicListenersMu_);
  // Looked up by the exact requested address. Port 0 finds no entry, since entries are stored
  // under their bound port, so such a request goes to the pool.
  std::string key = laddr.String();
  auto found = quicListeners_.find(key);
  quicListenerEntry entry;
  bool created = false;
  if (found != quicListeners_.end()) {
    // A copy: the table's count changes at the final assignment, so an early return leaves it as
    // it was.
    entry = found->second;
    if (association != nullptr) {
      auto pool = getReuse(network);
      if (!pool) return std::unexpected(base::Errorf("reuse error: {}", pool.error()));
      const auto& transport = entry.ln->Transport();
      if (auto ok = (*pool)->AssertTransportExists(transport); !ok) {
        return std::unexpected(base::Errorf("reuse assert transport failed: {}", ok.error()));
      }
      transport->associate(association);
    }
  } else {
    auto pool = getReuse(network);
    if (!pool) return std::unexpected(pool.error());
    auto transport = (*pool)->TransportForListen(network, laddr);
    if (!transport) return std::unexpected(std::move(transport).error());
    (*transport)->associate(association);
    auto ln = quicListener::newQuicListener(*transport, serverConfig_);
    // No listener exists to release the reference taken for this listen, so it is given back here.
    if (!ln) {
      (*transport)->DecreaseCount();
      return std::unexpected(std::move(ln).error());
    }
    entry.ln = std::move(*ln);
    created = true;
    // A request for port 0 is kept under the port that was bound.
    key = (*transport)->LocalAddr().String();
  }
  // A weak pointer keeps the callback from prolonging the manager's life; once the manager is
  // gone, closing a protocol listener skips the table.
  std::weak_ptr<ConnManager> weak = weak_from_this();
  auto protocol = entry.ln->Add(tls, std::move(allow), [weak, key] {
    if (auto self = weak.lock()) self->onListenerClosed(key);
  });
  if (!protocol) {
    // A listener made by this call has no other user and is closed; one found in the table must
    // keep serving its other protocols.
    if (created) (void)entry.ln->Close();
    return std::unexpected(std::move(protocol).error());
  }
  ++entry.refCount;
  quicListeners_[key] = std::move(entry);
  return *protocol;
}

void ConnManager::onListenerClosed(const std::string& key) {
  // Declared outside the locked block so that a final release of the listener happens after the
  // mutex is free.
  std::shared_ptr<quicListener> closing;
  {
    std::lock_guard lock(quicListenersMu_);
    auto it = quicListeners_.find(key);
    if (it == quicListeners_.end()) return;
    // With two protocols the first close takes the count from 2 to 1 and stops here; the second
    // finds 1, removes the entry and closes the shared listener.
    if (it->second.refCount >= 2) {
      --it->second.refCount;
      return;
    }
    closing = std::move(it->second.ln);
    quicListeners_.erase(it);
    // The accept task never takes this lock, so waiting for it here is safe.
    (void)closing->Close();
  }
}

base::Result<std::shared_ptr<::quic::Connection>> ConnManager::DialQUIC(
    const base::Context& ctx, const multiaddr::Multiaddr& raddr,
    const ::quic::handshake::TLSConfig& tls, AllowWindowIncreaseFunc allow) {
  auto udp = FromQuicMultiaddr(raddr);
  if (!udp) return std::unexpected(std::move(udp).error());
  ::quic::Config config = clientConfig_.Clone();
  config.AllowConnectionWindowIncrease = std::move(allow);
  // Refused before a socket is requested, so there is no reference to give back.
  if (udp->second != ::quic::protocol::kVersion1) {
    return std::unexpected(base::Error("unknown QUIC version"));
  }
  config.Versions = {::quic::protocol::kVersion1};
  const void* const* association = ctx.Value(associationKey);
  auto transport = TransportWithAssociationForDial(association ? *association : nullptr,
                                                   NetworkOf(udp->first), udp->first);
  if (!transport) return std::unexpected(std::move(transport).error());
  auto conn = (*transport)->Transport().Dial(ctx, udp->first, &tls, &config);
  if (!conn) (*transport)->DecreaseCount();
  return conn;
}

base::Result<std::shared_ptr<refcountedTransport>> ConnManager::TransportForDial(
    std::string_view network, const base::Endpoint& raddr) {
  return TransportWithAssociationForDial(nullptr, network, raddr);
}

base::Result<std::shared_ptr<refcountedTransport>> ConnManager::TransportWithAssociationForDial(
    const void* association, std::string_view network, const base::Endpoint& raddr) {
  auto pool = getReuse(network);
  if (!pool) return std::unexpected(pool.error());
  return (*pool)->transportWithAssociationForDial(association, network, raddr);
}

std::vector<int> ConnManager::Protocols() const { return {kCodeQUICV1}; }

base::Result<std::shared_ptr<::quic::PacketConn>> ConnManager::SharedNonQUICPacketConn(
    std::string_view, const base::Endpoint& laddr) {
  std::lock_guard lock(quicListenersMu_);
  auto it = quicListeners_.find(laddr.String());
  if (it == quicListeners_.end()) {
    return std::unexpected(base::Error(
        "expected to be able to share with a QUIC listener, but no QUIC listener found. The "
        "QUIC listener should start first"));
  }
  const auto& transport = it->second.ln->Transport();
  // Taken under the table lock, before onListenerClosed can remove the entry and close its
  // listener.
  transport->IncreaseCount();
  return std::make_shared<nonQUICPacketConn>(transport, *clock_);
}

std::pair<std::shared_ptr<base::Event>, base::Result<void>> ConnManager::LendTransport(
    std::string_view network, std::shared_ptr<::quic::Transport> transport,
    std::shared_ptr<::quic::PacketConn> conn) {
  std::lock_guard lock(quicListenersMu_);
  // Read first, because conn is moved into the transport below and AddTransport still needs its
  // address.
  const base::Endpoint local = conn->LocalAddr();
  if (local.Family() != AF_INET && local.Family() != AF_INET6) {
    return {nullptr,
            std::unexpected(base::Error("expected a conn.LocalAddr() to return a *net.UDPAddr"))};
  }
  // From here on the event is returned even when the pool refuses; the family check above is the
  // one path that returns null.
  auto done = std::make_shared<base::Event>();
  auto lent =
      std::make_shared<refcountedTransport>(std::move(transport), std::move(conn), *clock_, done);
  auto pool = getReuse(network);
  if (!pool) return {done, std::unexpected(pool.error())};
  return {done, (*pool)->AddTransport(std::move(lent), local)};
}

base::Result<void> ConnManager::Close() {
  // The pools are null if an option failed during construction. Table entries are left alone here;
  // they go through onListenerClosed.
  if (reuseUDP6_) reuseUDP6_->Close();
  if (reuseUDP4_) reuseUDP4_->Close();
  return {};
}

}  // namespace p2p::quicreuse
