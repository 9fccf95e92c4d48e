#pragma once

// The shared TCP listener manager: one listening socket per address for every transport that
// listens on it, each receiving the connections whose first bytes are of its kind
// (multistream-select for the TCP transport, HTTP and TLS for the WebSocket transport). It also
// dials for the TCP transport that holds it, from its sockets' ports when port reuse is on.
// Threading: every operation may run on any thread at once.
// Ownership: shared by the transports that use it; destroying it closes the sockets still open.

#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "p2p-stack/core/network/resource_manager.h"
#include "p2p-stack/core/network/transport.h"
#include "p2p-stack/multiaddr/multiaddr.h"
#include "p2p-stack/p2p/net/reuseport/reuseport.h"
#include "p2p-stack/p2p/transport/tcpreuse/conn_type.h"
#include "p2p-stack/p2p/transport/tcpreuse/listener.h"

namespace p2p::tcpreuse {

// The components up to and including the first /tcp (/ip4/0.0.0.0/tcp/4001/ws gives
// /ip4/0.0.0.0/tcp/4001); "invalid listen addr %s, need tcp address" without one.
[[nodiscard]] base::Result<multiaddr::Multiaddr> getTCPAddr(const multiaddr::Multiaddr& addr);

class ConnMgr {
 public:
  // Use NewConnMgr.
  ConnMgr(bool enable_reuseport, std::shared_ptr<network::ConnectionGater> gater,
          std::shared_ptr<network::ResourceManager> rcmgr, base::Clock& clock);
  ~ConnMgr();
  ConnMgr(const ConnMgr&) = delete;
  ConnMgr& operator=(const ConnMgr&) = delete;

  // A raw TCP connection to `raddr`: from a shared socket's port when port reuse is on here and
  // process-wide, else from a port of the system's choosing. No gating, no resource scope.
  [[nodiscard]] base::Result<std::shared_ptr<network::RawConn>> DialContext(
      const base::Context& ctx, const multiaddr::Multiaddr& raddr);
  // A listener for the connections of `kind` that arrive on the TCP part of `laddr`, on the
  // socket already open there or on a new one.
  [[nodiscard]] base::Result<std::shared_ptr<demultiplexedListener>> DemultiplexedListen(
      const multiaddr::Multiaddr& laddr, DemultiplexedConnType kind);

 private:
  [[nodiscard]] bool useReuseport() const;
  [[nodiscard]] base::Result<std::shared_ptr<network::RawListener>> maListen(
      const multiaddr::Multiaddr& laddr);

  const bool enableReuseport_;
  reuseport::Transport reuse_;
  const std::shared_ptr<network::ConnectionGater> connGater_;
  const std::shared_ptr<network::ResourceManager> rcmgr_;
  base::Clock& clock_;
  const std::shared_ptr<listenerTable> table_ = std::make_shared<listenerTable>();
};

// No resource manager: the null one. `clock` (which outlives the manager) times the hand-over of
// classified connections.
[[nodiscard]] std::shared_ptr<ConnMgr> NewConnMgr(bool enable_reuseport,
                                                  std::shared_ptr<network::ConnectionGater> gater,
                                                  std::shared_ptr<network::ResourceManager> rcmgr,
                                                  base::Clock& clock = base::RealClock());

}  // namespace p2p::tcpreuse
