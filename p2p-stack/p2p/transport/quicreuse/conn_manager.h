#pragma once

// ConnManager: the one place through which a node opens QUIC sockets, listens and dials over
// QUIC. Sockets are shared and reference-counted in one pool per address family; several
// protocols listen on one socket, told apart by ALPN.
// Threading: thread-safe. Lock order: the listener table, then a pool, then a socket; the
// listener table, then a socket's protocol table.
// Ownership: owns its pools and with them every socket until Close; make it with NewConnManager.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/event.h"
#include "base/sync.h"
#include "p2p-stack/p2p/transport/quicreuse/config.h"
#include "p2p-stack/p2p/transport/quicreuse/quic_listener.h"
#include "p2p-stack/p2p/transport/quicreuse/reuse.h"
#include "p2p-stack/p2p/transport/quicreuse/socket_layer.h"
#include "p2p-stack/p2p/transport/quicreuse/tracer.h"
#include "quic/config.h"
#include "quic/sys_conn.h"

namespace p2p::quicreuse {

class ConnManager;
// Applied in order at construction; the first error ends it.
using Option = std::function<base::Result<void>(ConnManager&)>;

class ConnManager final : public std::enable_shared_from_this<ConnManager> {
 public:
  ~ConnManager();
  ConnManager(const ConnManager&) = delete;
  ConnManager& operator=(const ConnManager&) = delete;

  [[nodiscard]] base::Result<std::shared_ptr<QUICListener>> ListenQUIC(
      const multiaddr::Multiaddr& addr, const ::quic::handshake::TLSConfig& tls,
      AllowWindowIncreaseFunc allow);
  // Listens on `addr` for the ALPN of `tls`, recording `association` (may be null) on the socket.
  [[nodiscard]] base::Result<std::shared_ptr<QUICListener>> ListenQUICAndAssociate(
      const void* association, const multiaddr::Multiaddr& addr,
      const ::quic::handshake::TLSConfig& tls, AllowWindowIncreaseFunc allow);
  // Dials `raddr` and returns once the handshake completed; `ctx` may carry an association. The
  // socket that carried a successful dial stays referenced until Close.
  [[nodiscard]] base::Result<std::shared_ptr<::quic::Connection>> DialQUIC(
      const base::Context& ctx, const multiaddr::Multiaddr& raddr,
      const ::quic::handshake::TLSConfig& tls, AllowWindowIncreaseFunc allow);
  // A socket for dialling `raddr` with one reference taken; the caller releases it with
  // DecreaseCount.
  [[nodiscard]] base::Result<std::shared_ptr<refcountedTransport>> TransportForDial(
      std::string_view network, const base::Endpoint& raddr);
  [[nodiscard]] base::Result<std::shared_ptr<refcountedTransport>> TransportWithAssociationForDial(
      const void* association, std::string_view network, const base::Endpoint& raddr);
  // The protocols of the addresses it handles: quic-v1.
  [[nodiscard]] std::vector<int> Protocols() const;
  // The non-QUIC datagrams of the socket on which QUIC listens at `laddr`.
  [[nodiscard]] base::Result<std::shared_ptr<::quic::PacketConn>> SharedNonQUICPacketConn(
      std::string_view network, const base::Endpoint& laddr);
  // Lends `conn` with its endpoint to the pool as the dialling socket of its port; the signal
  // fires when the pool lets go of it. The lender keeps owning both.
  std::pair<std::shared_ptr<base::Event>, base::Result<void>> LendTransport(
      std::string_view network, std::shared_ptr<::quic::Transport> transport,
      std::shared_ptr<::quic::PacketConn> conn);
  // Closes the IPv6 pool, then the IPv4 one, with every socket. Idempotent.
  base::Result<void> Close();

  // Collector rounds of both pools so far, for tests that move a manual clock.
  [[nodiscard]] uint64_t Sweeps() const { return reuseUDP4_->Sweeps() + reuseUDP6_->Sweeps(); }

  // The client copy of the settings, with the tracer hook.
  [[nodiscard]] ::quic::Config ClientConfig() const { return clientConfig_.Clone(); }

 private:
  friend base::Result<std::shared_ptr<ConnManager>> NewConnManager(
      ::quic::StatelessResetKey, ::quic::handshake::TokenProtectorKey, std::vector<Option>);
  friend Option withListenUDP(ListenUDPFunc);
  friend Option withSourceIPSelectorFn(SourceIPSelectorFunc);
  friend Option withClock(base::Clock&);
  friend Option withQUICConfig(::quic::Config);
  friend Option withTracerFactories(TracerFactories);
  friend Option EnableMetrics(base::metrics::Registerer*);
  struct quicListenerEntry {
    int refCount = 0;
    std::shared_ptr<quicListener> ln;
  };
  ConnManager(::quic::StatelessResetKey srk, ::quic::handshake::TokenProtectorKey token_key);
  [[nodiscard]] base::Result<reuse*> getReuse(std::string_view network);
  void onListenerClosed(const std::string& key);

  std::unique_ptr<reuse> reuseUDP4_;
  std::unique_ptr<reuse> reuseUDP6_;
  ListenUDPFunc listenUDP_ = defaultListenUDP;
  SourceIPSelectorFunc sourceIPSelectorFn_ = defaultSourceIPSelectorFn;
  base::Clock* clock_ = &base::RealClock();
  // The settings both copies start from.
  ::quic::Config baseConfig_ = DefaultQUICConfig();
  bool enableMetrics_ = false;
  base::metrics::Registerer* registerer_ = &base::metrics::DefaultRegisterer();
  TracerFactories tracers_ = TracerFactories::Default();
  ::quic::Config serverConfig_;
  ::quic::Config clientConfig_;
  base::Mutex quicListenersMu_;
  std::map<std::string, quicListenerEntry> quicListeners_;
  const ::quic::StatelessResetKey srk_;
  const ::quic::handshake::TokenProtectorKey tokenKey_;
};

// QUIC metrics per connection, registered with `registerer` (null: the process-wide one).
[[nodiscard]] Option EnableMetrics(base::metrics::Registerer* registerer);

// The QUIC settings and the tracer hook read QLOGDIR when a manager is made.
[[nodiscard]] base::Result<std::shared_ptr<ConnManager>> NewConnManager(
    ::quic::StatelessResetKey srk, ::quic::handshake::TokenProtectorKey token_key,
    std::vector<Option> options = {});

// For tests: the socket opener, the routing snapshot, the clock of the collector and of read
// deadlines, and the settings in place of the stack's.
[[nodiscard]] Option withListenUDP(ListenUDPFunc fn);
[[nodiscard]] Option withSourceIPSelectorFn(SourceIPSelectorFunc fn);
[[nodiscard]] Option withClock(base::Clock& clock);
[[nodiscard]] Option withQUICConfig(::quic::Config config);
// How tracers are made instead of the tracing package's own.
[[nodiscard]] Option withTracerFactories(TracerFactories factories);

}  // namespace p2p::quicreuse
