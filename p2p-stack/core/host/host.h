#pragma once

// The face of one peer-to-peer node: its identity, network, peerstore, connection manager, event
// bus, and the protocol switch that routes each inbound stream to the handler of its protocol.
// The control plane, the data plane and every protocol service hold a node only through it.
// Threading: every operation is thread-safe.

#include <functional>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "p2p-stack/core/connmgr/conn_manager.h"
#include "p2p-stack/core/event/bus.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/core/peer/addr_info.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/core/protocol/id.h"
#include "p2p-stack/multiaddr/multiaddr.h"
#include "p2p-stack/p2p/host/peerstore/peerstore.h"

namespace p2p::host {

// Serves one negotiated stream; the error ends it.
using HandlerFunc =
    std::function<base::Result<void>(const protocol::ID&, std::shared_ptr<network::Stream>)>;
// Whether a handler also takes streams of this protocol.
using MatchFunc = std::function<bool(const protocol::ID&)>;

// The multistream-select negotiator of a node's streams.
class Switch {
 public:
  virtual ~Switch() = default;
  virtual void AddHandler(const protocol::ID& proto, HandlerFunc handler) = 0;
  virtual void AddHandlerWithFunc(const protocol::ID& proto, MatchFunc match,
                                  HandlerFunc handler) = 0;
  // Negotiates the protocol and runs its handler on the stream.
  virtual base::Result<void> Handle(std::shared_ptr<network::Stream> stream) = 0;
  struct Negotiated {
    protocol::ID Protocol;
    HandlerFunc Handler;
  };
  // Answers the peer's proposals with the first protocol that has a handler.
  [[nodiscard]] virtual base::Result<Negotiated> Negotiate(
      const std::shared_ptr<network::Stream>& stream) = 0;
  [[nodiscard]] virtual protocol::IDs Protocols() const = 0;
  virtual void RemoveHandler(const protocol::ID& proto) = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // The addresses the node listens on and announces.
  [[nodiscard]] virtual std::vector<multiaddr::Multiaddr> Addrs() const = 0;
  virtual base::Result<void> Close() = 0;
  [[nodiscard]] virtual std::shared_ptr<connmgr::ConnManager> ConnManager() const = 0;
  // Succeeds once a connection to the peer exists, dialling its addresses when there is none.
  [[nodiscard]] virtual base::Result<void> Connect(const base::Context& ctx,
                                                   const peer::AddrInfo& info) = 0;
  [[nodiscard]] virtual std::shared_ptr<event::Bus> EventBus() const = 0;
  [[nodiscard]] virtual peer::ID ID() const = 0;
  [[nodiscard]] virtual std::shared_ptr<host::Switch> Mux() const = 0;
  [[nodiscard]] virtual std::shared_ptr<network::Network> Network() const = 0;
  // Offers `protos` in order; the stream carries the one the peer chose (Stream::Protocol).
  [[nodiscard]] virtual base::Result<std::shared_ptr<network::Stream>> NewStream(
      const base::Context& ctx, const peer::ID& p, const protocol::IDs& protos) = 0;
  [[nodiscard]] virtual std::shared_ptr<peerstore::Peerstore> Peerstore() const = 0;
  virtual void RemoveStreamHandler(const protocol::ID& proto) = 0;
  // Inbound streams whose negotiated protocol equals `proto`.
  virtual void SetStreamHandler(const protocol::ID& proto, network::StreamHandler handler) = 0;
  // Inbound streams whose protocol `match` accepts.
  virtual void SetStreamHandlerMatch(const protocol::ID& proto, MatchFunc match,
                                     network::StreamHandler handler) = 0;
};

}  // namespace p2p::host
