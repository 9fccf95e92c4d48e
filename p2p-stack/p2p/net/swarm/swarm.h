#pragma once

// Swarm: the network of one peer-to-peer node. It owns every open connection to every peer, the
// streams on them, the notifiees, the inbound stream handler, the connectedness event emitter
// and the dial machinery.
// Threading: every public member is thread-safe. Lock order: directConnNotifs_ before conns_,
// conns_ before a new connection's notifyLk; notifiees run with the notifs_ read lock held and
// must not call Notify or StopNotify. Every task of the swarm is counted in refs_; Close waits
// for them.
// Ownership: NewSwarm hands out a shared_ptr; connections and streams point back to the swarm,
// which must outlive them (Close resets every stream and closes every connection).

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/sync.h"
#include "base/task.h"
#include "p2p-stack/core/event/bus.h"
#include "p2p-stack/core/metrics/reporter.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/core/network/transport.h"
#include "p2p-stack/p2p/host/peerstore/peerstore.h"
#include "p2p-stack/p2p/net/swarm/black_hole_detector.h"
#include "p2p-stack/p2p/net/swarm/connectedness_emitter.h"
#include "p2p-stack/p2p/net/swarm/dial_backoff.h"
#include "p2p-stack/p2p/net/swarm/dial_error.h"
#include "p2p-stack/p2p/net/swarm/dial_limiter.h"
#include "p2p-stack/p2p/net/swarm/dial_sync.h"
#include "p2p-stack/p2p/net/swarm/metrics_tracer.h"
#include "p2p-stack/p2p/net/swarm/swarm_addrs.h"
#include "p2p-stack/p2p/net/swarm/swarm_conn.h"
#include "p2p-stack/p2p/net/swarm/swarm_listen_addrs.h"

namespace p2p::swarm {

// "swarm closed"
extern const base::Error& ErrSwarmClosed;
// "gater disallows connection to peer"
extern const base::Error& ErrGaterDisallowedConnection;
// "connection closed"
extern const base::Error& ErrConnClosed;

inline constexpr base::Duration kDefaultDialTimeout = base::seconds(15);
inline constexpr base::Duration kDefaultDialTimeoutLocal = base::seconds(5);

class Swarm;
using Option = std::function<base::Result<void>(Swarm&)>;

[[nodiscard]] Option WithConnectionGater(std::shared_ptr<network::ConnectionGater> gater);
[[nodiscard]] Option WithMultiaddrResolver(std::shared_ptr<network::MultiaddrDNSResolver> r);
[[nodiscard]] Option WithMetrics(std::shared_ptr<metrics::Reporter> reporter);
[[nodiscard]] Option WithMetricsTracer(std::shared_ptr<MetricsTracer> tracer);
[[nodiscard]] Option WithDialTimeout(base::Duration timeout);
[[nodiscard]] Option WithResourceManager(std::shared_ptr<network::ResourceManager> rcmgr);
[[nodiscard]] Option WithDialRanker(network::DialRanker ranker);
[[nodiscard]] Option WithUDPBlackHoleSuccessCounter(std::shared_ptr<BlackHoleSuccessCounter> c);
[[nodiscard]] Option WithIPv6BlackHoleSuccessCounter(std::shared_ptr<BlackHoleSuccessCounter> c);
[[nodiscard]] Option WithReadOnlyBlackHoleDetector();
// The clock of the swarm's time-outs (stream opening, direct-connection waits) and of its dialling
// (the dial workers' pacing, per-address time-outs, back-off).
[[nodiscard]] Option WithClock(base::Clock& clock);

[[nodiscard]] base::Result<std::shared_ptr<Swarm>> NewSwarm(
    const peer::ID& local, std::shared_ptr<peerstore::Peerstore> peers, event::Bus& bus,
    std::vector<Option> opts = {});

class Swarm final : public network::TransportNetwork, public std::enable_shared_from_this<Swarm> {
 public:
  ~Swarm() override;

  bool CanDial(const peer::ID& peer, const multiaddr::Multiaddr& addr) override;
  // Runs once; later calls return at once. Always succeeds.
  base::Result<void> Close() override;
  base::Result<void> ClosePeer(const peer::ID& peer) override;
  network::Connectedness Connectedness(const peer::ID& peer) const override;
  std::vector<std::shared_ptr<network::Conn>> Conns() const override;
  std::vector<std::shared_ptr<network::Conn>> ConnsToPeer(const peer::ID& peer) const override;
  base::Result<std::shared_ptr<network::Conn>> DialPeer(const base::Context& ctx,
                                                        const peer::ID& peer) override;
  base::Result<std::vector<multiaddr::Multiaddr>> InterfaceListenAddresses() const override;
  base::Result<void> Listen(std::span<const multiaddr::Multiaddr> addrs) override;
  std::vector<multiaddr::Multiaddr> ListenAddresses() const override;
  peer::ID LocalPeer() const override { return local_; }
  base::Result<std::shared_ptr<network::Stream>> NewStream(const base::Context& ctx,
                                                           const peer::ID& peer) override;
  void Notify(std::shared_ptr<network::Notifiee> notifiee) override;
  std::vector<peer::ID> Peers() const override;
  std::shared_ptr<peerstore::Peerstore> Peerstore() const override { return peers_; }
  std::shared_ptr<network::ResourceManager> ResourceManager() const override { return rcmgr_; }
  void SetStreamHandler(network::StreamHandler handler) override;
  void StopNotify(const std::shared_ptr<network::Notifiee>& notifiee) override;
  base::Result<void> AddTransport(std::shared_ptr<network::Transport> transport) override;

  [[nodiscard]] DialBackoff& Backoff() { return *backf_; }
  // The non-local dial timeout in use.
  [[nodiscard]] base::Duration DialTimeout() const { return dialTimeout_; }
  // The black-hole counters in use; none: that detection is off.
  [[nodiscard]] const std::shared_ptr<BlackHoleSuccessCounter>& UDPBlackHoleSuccessCounter() const {
    return udpBHF_;
  }
  [[nodiscard]] const std::shared_ptr<BlackHoleSuccessCounter>& IPv6BlackHoleSuccessCounter()
      const {
    return ipv6BHF_;
  }
  // Fires when the swarm's context ends, first thing of Close.
  [[nodiscard]] const base::Event* Done() const { return ctx_.first.DoneEvent(); }
  [[nodiscard]] std::shared_ptr<network::StreamHandler> StreamHandler() const;
  // "<Swarm <peer ID>>"
  [[nodiscard]] std::string String() const;

  // Turns a transport connection into a registered connection of the swarm.
  base::Result<std::shared_ptr<Conn>> addConn(std::shared_ptr<network::CapableConn> tc,
                                              network::Direction dir);
  [[nodiscard]] std::shared_ptr<Conn> bestConnToPeer(const peer::ID& peer) const;
  // The best connection, or none when ctx forces a direct dial and the best is not direct.
  [[nodiscard]] std::shared_ptr<Conn> bestAcceptableConnToPeer(const base::Context& ctx,
                                                               const peer::ID& peer) const;
  // An existing acceptable connection, or one from the peer's dial worker.
  base::Result<std::shared_ptr<Conn>> dialPeer(const base::Context& ctx, const peer::ID& peer);
  // The peer's addresses worth dialling, resolved and filtered, with why others were left out.
  addrsForDialResult addrsForDial(const base::Context& ctx, const peer::ID& peer);
  // (kept, errors of the addresses left out); the same checks answer CanDial.
  std::pair<std::vector<multiaddr::Multiaddr>, std::vector<TransportError>> filterKnownUndialables(
      const peer::ID& peer, std::span<const multiaddr::Multiaddr> addrs);
  // The dialling transport of `addr` is not a proxy; for addresses that have a transport.
  [[nodiscard]] bool nonProxyAddr(const multiaddr::Multiaddr& addr) const;
  // The dial function of the limiter: one address of the peer, within `ctx`.
  base::Result<std::shared_ptr<network::CapableConn>> dialAddr(const base::Context& ctx,
                                                               const peer::ID& peer,
                                                               const multiaddr::Multiaddr& addr,
                                                               DialUpdateChan& updates);

  // The transport that dials `addr`, or none.
  [[nodiscard]] std::shared_ptr<network::Transport> TransportForDialing(
      const multiaddr::Multiaddr& addr) const;
  // The transport that listens on `addr` (the last proxy transport in it wins), or none.
  [[nodiscard]] std::shared_ptr<network::Transport> TransportForListening(
      const multiaddr::Multiaddr& addr) const;
  base::Result<void> AddListenAddr(const multiaddr::Multiaddr& addr);
  // Closes the listeners whose own address is one of `addrs`.
  void ListenClose(std::span<const multiaddr::Multiaddr> addrs);
  // Where InterfaceListenAddresses reads the host's interface addresses from.
  using InterfaceAddrsFunc = std::function<base::Result<std::vector<multiaddr::Multiaddr>>()>;
  void setInterfaceAddrs(InterfaceAddrsFunc f) { interfaceAddrs_ = std::move(f); }

 private:
  friend class Conn;
  friend class Stream;
  friend class dialWorker;
  friend base::Result<std::shared_ptr<Swarm>> NewSwarm(const peer::ID&,
                                                       std::shared_ptr<peerstore::Peerstore>,
                                                       event::Bus&, std::vector<Option>);
  friend Option WithConnectionGater(std::shared_ptr<network::ConnectionGater>);
  friend Option WithMultiaddrResolver(std::shared_ptr<network::MultiaddrDNSResolver>);
  friend Option WithMetrics(std::shared_ptr<metrics::Reporter>);
  friend Option WithMetricsTracer(std::shared_ptr<MetricsTracer>);
  friend Option WithDialTimeout(base::Duration);
  friend Option WithResourceManager(std::shared_ptr<network::ResourceManager>);
  friend Option WithDialRanker(network::DialRanker);
  friend Option WithUDPBlackHoleSuccessCounter(std::shared_ptr<BlackHoleSuccessCounter>);
  friend Option WithIPv6BlackHoleSuccessCounter(std::shared_ptr<BlackHoleSuccessCounter>);
  friend Option WithReadOnlyBlackHoleDetector();
  friend Option WithClock(base::Clock&);

  Swarm() = default;

  [[nodiscard]] network::Connectedness connectednessUnlocked(const peer::ID& peer) const;
  base::Result<std::shared_ptr<Conn>> waitForDirectConn(const base::Context& ctx,
                                                        const peer::ID& peer);
  void notifyAll(const std::function<void(network::Notifiee&)>& notify);
  void removeConn(const Conn& c);
  std::vector<multiaddr::Multiaddr> resolveAddrs(const base::Context& ctx, const peer::ID& peer,
                                                 std::vector<multiaddr::Multiaddr> addrs);
  void dialWorkerLoop(const peer::ID& peer, std::shared_ptr<DialRequestChan> reqch);
  // Fails with ErrDialBackoff for an address under back-off; else the outcome comes on `resch`.
  base::Result<void> dialNextAddr(const base::Context& ctx, const peer::ID& peer,
                                  const multiaddr::Multiaddr& addr,
                                  std::shared_ptr<DialUpdateChan> resch);
  void limitedDial(const base::Context& ctx, const peer::ID& peer, const multiaddr::Multiaddr& addr,
                   std::shared_ptr<DialUpdateChan> resch);
  // Starts a task counted by the caller in refs_.
  void spawn(std::string name, std::function<void()> fn);
  // Moves the finished tasks out of tasks_ into `out`, whose owner joins them. tasksMu_ held.
  void takeFinished(std::list<std::unique_ptr<base::Task>>& out);
  // The accept task of one listener; its refs_ count was taken by AddListenAddr.
  void acceptLoop(std::shared_ptr<network::Listener> l, const multiaddr::Multiaddr& requested);
  // The listener steps of Close: takes the set out and closes every listener.
  void closeListeners();

  std::atomic<uint64_t> nextConnID_ = 0;
  std::atomic<uint64_t> nextStreamID_ = 0;
  base::WaitGroup refs_;
  std::unique_ptr<event::Emitter> emitter_;
  std::shared_ptr<network::ResourceManager> rcmgr_;
  peer::ID local_;
  std::shared_ptr<peerstore::Peerstore> peers_;
  base::Duration dialTimeout_ = kDefaultDialTimeout;
  base::Duration dialTimeoutLocal_ = kDefaultDialTimeoutLocal;
  base::Clock* clock_ = &base::RealClock();

  struct ConnTable {
    mutable base::RWMutex mu;
    std::optional<std::unordered_map<peer::ID, std::vector<std::shared_ptr<Conn>>>> m;
  } conns_;
  struct NotifeeSet {
    mutable base::RWMutex mu;
    std::vector<std::shared_ptr<network::Notifiee>> m;
  } notifs_;
  struct DirectConnWaiters {
    base::Mutex mu;
    std::unordered_map<peer::ID, std::vector<std::shared_ptr<base::Event>>> m;
  } directConnNotifs_;
  struct TransportTable {
    mutable base::RWMutex mu;
    std::optional<std::unordered_map<int, std::shared_ptr<network::Transport>>> m;
  } transports_;
  struct ListenerSet {
    mutable base::RWMutex mu;
    // The expanded listen addresses, valid until cacheEOL (zero: expired).
    mutable std::vector<multiaddr::Multiaddr> ifaceListenAddres;
    mutable base::Time cacheEOL{};
    std::optional<std::unordered_set<std::shared_ptr<network::Listener>>> m;
  } listeners_;
  InterfaceAddrsFunc interfaceAddrs_ = InterfaceMultiaddrs;

  std::shared_ptr<network::MultiaddrDNSResolver> multiaddrResolver_;
  std::atomic<std::shared_ptr<network::StreamHandler>> streamh_;
  std::unique_ptr<DialBackoff> backf_;
  std::shared_ptr<network::ConnectionGater> gater_;
  base::Once<> closeOnce_;
  // The swarm's own context and its cancel function, called first thing at close.
  std::pair<base::Context, base::CancelFunc> ctx_ = base::WithCancel(base::Background());
  std::shared_ptr<metrics::Reporter> bwc_;
  std::shared_ptr<MetricsTracer> metricsTracer_;
  network::DialRanker dialRanker_;
  std::unique_ptr<connectednessEventEmitter> connectednessEventEmitter_;
  std::shared_ptr<BlackHoleSuccessCounter> udpBHF_;
  std::shared_ptr<BlackHoleSuccessCounter> ipv6BHF_;
  std::unique_ptr<blackHoleDetector> bhd_;
  bool readOnlyBHD_ = false;

  base::Mutex tasksMu_;
  std::list<std::unique_ptr<base::Task>> tasks_;

  // Destroyed first: the workers end before the limiter cancels and joins their dials.
  std::unique_ptr<dialLimiter> limiter_;
  std::unique_ptr<dialSync> dsync_;
};

}  // namespace p2p::swarm
