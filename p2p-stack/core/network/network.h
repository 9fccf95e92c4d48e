#pragma once

// The network of a node (implemented by the swarm), its connections and streams, and the
// watchers of connection events. Callers reach every connection, stream and datagram of a
// node through these interfaces.
// Threading: every operation may be called from many threads at once; each implementation
// states its own locking.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "p2p-stack/core/network/mux.h"
#include "p2p-stack/core/network/resource_manager.h"
#include "p2p-stack/core/network/security.h"
#include "p2p-stack/core/network/types.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/core/protocol/id.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::peerstore {
class Peerstore;
}

namespace p2p::network {

class Conn;
class Network;

class ConnMultiaddrs {
 public:
  virtual ~ConnMultiaddrs() = default;
  [[nodiscard]] virtual multiaddr::Multiaddr LocalMultiaddr() const = 0;
  [[nodiscard]] virtual multiaddr::Multiaddr RemoteMultiaddr() const = 0;
};

class ConnStat {
 public:
  virtual ~ConnStat() = default;
  [[nodiscard]] virtual ConnStats Stat() const = 0;
};

// A stream of a connection, with the protocol it speaks.
class Stream : public MuxedStream {
 public:
  [[nodiscard]] virtual std::shared_ptr<network::Conn> Conn() const = 0;
  [[nodiscard]] virtual std::string ID() const = 0;
  [[nodiscard]] virtual protocol::ID Protocol() const = 0;
  [[nodiscard]] virtual std::shared_ptr<StreamScope> Scope() const = 0;
  virtual base::Result<void> SetProtocol(const protocol::ID& proto) = 0;
  [[nodiscard]] virtual Stats Stat() const = 0;
};

// Takes ownership of an inbound stream.
using StreamHandler = std::function<void(std::shared_ptr<Stream>)>;

// A connection to a peer that carries streams.
class Conn : public ConnSecurity, public ConnMultiaddrs, public ConnStat {
 public:
  virtual base::Result<void> Close() = 0;
  virtual base::Result<void> CloseWithError(ConnErrorCode code) = 0;
  [[nodiscard]] virtual std::vector<std::shared_ptr<Stream>> GetStreams() const = 0;
  [[nodiscard]] virtual std::string ID() const = 0;
  [[nodiscard]] virtual bool IsClosed() const = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<Stream>> NewStream(
      const base::Context& ctx) = 0;
  [[nodiscard]] virtual std::shared_ptr<ConnScope> Scope() const = 0;
};

// The datagram operations of a connection; a transport connection that carries datagrams offers
// them too, so the network's connection can hand them straight through.
class DatagramConn {
 public:
  virtual ~DatagramConn() = default;
  // The payload size the connection offers as its datagram limit; 0 without datagram support.
  [[nodiscard]] virtual int MaxDatagramSize() const = 0;
  // Waits for the next datagram and returns its payload whole; fails when ctx ends, the
  // connection closes, or it cannot carry datagrams.
  [[nodiscard]] virtual base::Result<base::Bytes> ReceiveDatagram(const base::Context& ctx) = 0;
  // Queues one payload as one datagram (it may wait while the send queue is full); fails when
  // datagrams cannot be carried or the payload is larger than the connection allows. A payload
  // is never split or merged with another.
  [[nodiscard]] virtual base::Result<void> SendDatagram(base::ByteSpan payload) = 0;
  // A deadline for waiting receives; implementations may accept it without applying it, so
  // callers bound their waits with the context of ReceiveDatagram.
  virtual base::Result<void> SetDatagramReadDeadline(std::optional<base::Time> t) = 0;
};

// A connection that also carries unreliable datagrams.
class DatagramCapableConn : public Conn, public DatagramConn {};

// The datagram operations of `conn`, or nullptr for a stream-only connection.
[[nodiscard]] inline std::shared_ptr<DatagramCapableConn> AsDatagramCapable(
    const std::shared_ptr<Conn>& conn) {
  return std::dynamic_pointer_cast<DatagramCapableConn>(conn);
}

// Told about connections and listen addresses of a network; called from the network's threads.
class Notifiee {
 public:
  virtual ~Notifiee() = default;
  virtual void Connected(Network& net, const std::shared_ptr<Conn>& conn) = 0;
  virtual void Disconnected(Network& net, const std::shared_ptr<Conn>& conn) = 0;
  virtual void Listen(Network& net, const multiaddr::Multiaddr& addr) = 0;
  virtual void ListenClose(Network& net, const multiaddr::Multiaddr& addr) = 0;
};

// A notifiee made of optional functions; an absent one is not called.
struct NotifyBundle final : Notifiee {
  std::function<void(Network&, const multiaddr::Multiaddr&)> ListenF;
  std::function<void(Network&, const multiaddr::Multiaddr&)> ListenCloseF;
  std::function<void(Network&, const std::shared_ptr<Conn>&)> ConnectedF;
  std::function<void(Network&, const std::shared_ptr<Conn>&)> DisconnectedF;

  void Connected(Network& net, const std::shared_ptr<Conn>& conn) override {
    if (ConnectedF) ConnectedF(net, conn);
  }
  void Disconnected(Network& net, const std::shared_ptr<Conn>& conn) override {
    if (DisconnectedF) DisconnectedF(net, conn);
  }
  void Listen(Network& net, const multiaddr::Multiaddr& addr) override {
    if (ListenF) ListenF(net, addr);
  }
  void ListenClose(Network& net, const multiaddr::Multiaddr& addr) override {
    if (ListenCloseF) ListenCloseF(net, addr);
  }
};

struct NoopNotifiee final : Notifiee {
  void Connected(Network& /*net*/, const std::shared_ptr<Conn>& /*conn*/) override {}
  void Disconnected(Network& /*net*/, const std::shared_ptr<Conn>& /*conn*/) override {}
  void Listen(Network& /*net*/, const multiaddr::Multiaddr& /*addr*/) override {}
  void ListenClose(Network& /*net*/, const multiaddr::Multiaddr& /*addr*/) override {}
};

class Network {
 public:
  virtual ~Network() = default;
  [[nodiscard]] virtual bool CanDial(const peer::ID& peer, const multiaddr::Multiaddr& addr) = 0;
  virtual base::Result<void> Close() = 0;
  virtual base::Result<void> ClosePeer(const peer::ID& peer) = 0;
  [[nodiscard]] virtual network::Connectedness Connectedness(const peer::ID& peer) const = 0;
  [[nodiscard]] virtual std::vector<std::shared_ptr<Conn>> Conns() const = 0;
  [[nodiscard]] virtual std::vector<std::shared_ptr<Conn>> ConnsToPeer(
      const peer::ID& peer) const = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<Conn>> DialPeer(const base::Context& ctx,
                                                                     const peer::ID& peer) = 0;
  [[nodiscard]] virtual base::Result<std::vector<multiaddr::Multiaddr>> InterfaceListenAddresses()
      const = 0;
  virtual base::Result<void> Listen(std::span<const multiaddr::Multiaddr> addrs) = 0;
  [[nodiscard]] virtual std::vector<multiaddr::Multiaddr> ListenAddresses() const = 0;
  [[nodiscard]] virtual peer::ID LocalPeer() const = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<Stream>> NewStream(const base::Context& ctx,
                                                                        const peer::ID& peer) = 0;
  virtual void Notify(std::shared_ptr<Notifiee> notifiee) = 0;
  [[nodiscard]] virtual std::vector<peer::ID> Peers() const = 0;
  [[nodiscard]] virtual std::shared_ptr<peerstore::Peerstore> Peerstore() const = 0;
  [[nodiscard]] virtual std::shared_ptr<network::ResourceManager> ResourceManager() const = 0;
  virtual void SetStreamHandler(StreamHandler handler) = 0;
  virtual void StopNotify(const std::shared_ptr<Notifiee>& notifiee) = 0;
};

class MultiaddrDNSResolver {
 public:
  virtual ~MultiaddrDNSResolver() = default;
  [[nodiscard]] virtual base::Result<std::vector<multiaddr::Multiaddr>> ResolveDNSAddr(
      const base::Context& ctx, const peer::ID& expected, const multiaddr::Multiaddr& addr,
      int recursion_limit, int output_limit) = 0;
  [[nodiscard]] virtual base::Result<std::vector<multiaddr::Multiaddr>> ResolveDNSComponent(
      const base::Context& ctx, const multiaddr::Multiaddr& addr, int output_limit) = 0;
};

}  // namespace p2p::network
