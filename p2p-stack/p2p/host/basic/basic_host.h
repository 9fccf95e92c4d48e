#pragma once

// BasicHost: the host of every node. Over one network it keeps the inbound protocol table (with a
// negotiation deadline per stream), opens outbound streams that connect on demand, wait for
// identify and skip the negotiation round trip for a protocol the peer is known to speak, carries
// identify, ping, the peerstore manager, the NAT manager and the optional services, and keeps the
// node's advertised addresses and signed peer record current from an address loop.
// Threading: every operation may be called from any thread. Inbound streams are negotiated and
// handled on the network's task for each stream. Tasks: the address loop (Start to Close).
// Ownership: the pointer NewHost returns (with its copies) owns the host; dropping the last one
// closes it. The services bound to the host (identify, ping, hole punching, relay manager,
// AutoNAT v2) hold the host and are owned through that pointer, not by the host, so neither keeps
// the other alive. The network's stream handler and notifiee hold only the muxer and the wake-up
// signal, so they stay harmless when the network outlives the host.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/locked_shared_ptr.h"
#include "base/metrics/registry.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/task.h"
#include "p2p-stack/core/connmgr/conn_manager.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/event/bus.h"
#include "p2p-stack/core/event/events.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/core/record/envelope.h"
#include "p2p-stack/p2p/host/basic/internal/backoff/backoff.h"
#include "p2p-stack/p2p/host/basic/natmgr.h"
#include "p2p-stack/p2p/host/basic/services.h"
#include "p2p-stack/p2p/host/peerstore/peerstore.h"
#include "p2p-stack/p2p/host/pstoremanager/pstoremanager.h"
#include "p2p-stack/p2p/multistream/multistream.h"
#include "p2p-stack/p2p/protocol/identify/id.h"
#include "p2p-stack/p2p/protocol/ping/ping.h"
#include "p2p-stack/p2p/transport/quicreuse/source_ip_selector.h"

namespace p2p::basic {

inline constexpr base::Duration kDefaultNegotiationTimeout = base::seconds(10);
// An inbound negotiation slower than this is logged as a warning.
inline constexpr base::Duration kSlowNegotiation = base::seconds(10);
inline constexpr network::StreamErrorCode kResetNegotiationFailed = 0x1001;
inline constexpr network::StreamErrorCode kResetProtocolNotSet = 0x1002;
inline constexpr base::Duration kAddrLoopPeriod = base::seconds(5);
// What the signed peer record may spend on addresses: 8 KiB less a margin, less the reserve for
// the key and signature (makeSignedPeerRecord).
inline constexpr size_t kSignedRecordAddrBudget = 8192 - 256;

using AddrsFactory =
    std::function<std::vector<multiaddr::Multiaddr>(std::vector<multiaddr::Multiaddr>)>;
using NATManagerCtor = std::function<std::unique_ptr<NATManager>(network::Network&)>;
// The routing-table snapshot that gives each family's default-route source.
using RouteLookupFunc = std::function<base::Result<std::unique_ptr<quicreuse::SourceIPSelector>>()>;
using InterfaceAddrsFunc = std::function<base::Result<std::vector<multiaddr::Multiaddr>>()>;

// A zero field means the default given.
struct HostOpts {
  // None: a new bus.
  std::shared_ptr<event::Bus> EventBus;
  // None: a new, empty muxer.
  std::shared_ptr<multistream::Muxer> MultistreamMuxer;
  // 0: kDefaultNegotiationTimeout. Negative: no deadline.
  base::Duration NegotiationTimeout{};
  // None: the addresses unchanged.
  basic::AddrsFactory AddrsFactory;
  // None: no port mapping.
  NATManagerCtor NATManager;
  // None: the do-nothing manager.
  std::shared_ptr<connmgr::ConnManager> ConnManager;
  bool EnablePing = false;
  bool EnableRelayService = false;
  // Empty: identify's default.
  std::string UserAgent;
  std::string ProtocolVersion;
  bool DisableSignedPeerRecord = false;
  bool EnableHolePunching = false;
  bool DisableIdentifyAddressDiscovery = false;
  bool EnableAutoNATv2 = false;
  std::shared_ptr<host::Host> AutoNATv2Dialer;
  // Gives identify its metrics tracer, on MetricsRegisterer (none: identify's default registry).
  bool EnableMetrics = false;
  base::metrics::Registerer* MetricsRegisterer = nullptr;
  HostServices Services;
  // None: the real clock, the kernel's main routing table, the system's interface addresses.
  base::Clock* Clock = nullptr;
  RouteLookupFunc RouteLookup;
  InterfaceAddrsFunc InterfaceAddrs;
};

class BasicHost final : public host::Host,
                        public autonat::AllAddrsHost,
                        public identify::MultiaddrNormalizer,
                        public std::enable_shared_from_this<BasicHost> {
 public:
  ~BasicHost() override;

  // Relay addresses in place of public ones while AutoNAT says private, then AddrsFactory.
  std::vector<multiaddr::Multiaddr> Addrs() const override;
  // Always succeeds; the teardown runs once.
  base::Result<void> Close() override;
  std::shared_ptr<connmgr::ConnManager> ConnManager() const override { return cmgr_; }
  // Stores the addresses for 2 min, connected or not; dials unless a usable connection exists
  // (a limited one only when the context allows it; none with force-direct), then waits for
  // identify on the new connection.
  base::Result<void> Connect(const base::Context& ctx, const peer::AddrInfo& info) override;
  std::shared_ptr<event::Bus> EventBus() const override { return eventbus_; }
  peer::ID ID() const override { return network_->LocalPeer(); }
  std::shared_ptr<host::Switch> Mux() const override { return mux_; }
  std::shared_ptr<network::Network> Network() const override { return network_; }
  // Without a deadline in `ctx`, the negotiation time-out bounds the call.
  base::Result<std::shared_ptr<network::Stream>> NewStream(const base::Context& ctx,
                                                           const peer::ID& p,
                                                           const protocol::IDs& protos) override;
  std::shared_ptr<peerstore::Peerstore> Peerstore() const override { return network_->Peerstore(); }
  // These three emit EvtLocalProtocolsUpdated on every call.
  void RemoveStreamHandler(const protocol::ID& proto) override;
  void SetStreamHandler(const protocol::ID& proto, network::StreamHandler handler) override;
  void SetStreamHandlerMatch(const protocol::ID& proto, host::MatchFunc match,
                             network::StreamHandler handler) override;

  // Starts the peerstore manager, identify, AutoNAT v2 and the address loop. Once.
  void Start();
  [[nodiscard]] std::shared_ptr<identify::IDService> IDService() const { return ids_.lock(); }
  // The first call wins.
  void SetAutoNat(std::shared_ptr<AutoNAT> a);
  [[nodiscard]] std::shared_ptr<AutoNAT> GetAutoNat() const;

  // Every address the node can be reached at, before relay substitution and AddrsFactory.
  [[nodiscard]] std::vector<multiaddr::Multiaddr> AllAddrs() const override;
  // The address without its trailing certificate hashes.
  [[nodiscard]] multiaddr::Multiaddr NormalizeMultiaddr(
      const multiaddr::Multiaddr& addr) const override;
  // Wakes the address loop; never blocks.
  void SignalAddressChange() { addrChangeChan_->Raise(); }

 private:
  friend base::Result<std::shared_ptr<BasicHost>> NewHost(std::shared_ptr<network::Network> n,
                                                          HostOpts opts);
  friend struct hostHandle;
  friend class BasicHostPeer;
  BasicHost(std::shared_ptr<network::Network> n, HostOpts& opts);

  // basic_host_addrs.cpp
  void updateLocalIpAddr();
  std::vector<multiaddr::Multiaddr> addCertHashes(std::vector<multiaddr::Multiaddr> addrs) const;
  [[nodiscard]] std::vector<multiaddr::Multiaddr> holePunchAddrs() const;
  [[nodiscard]] base::Result<record::EnvelopePtr> makeSignedPeerRecord(
      std::vector<multiaddr::Multiaddr> addrs) const;
  [[nodiscard]] std::optional<event::EvtLocalAddressesUpdated> makeUpdatedAddrEvent(
      const std::vector<multiaddr::Multiaddr>& prev,
      const std::vector<multiaddr::Multiaddr>& current) const;
  // Publishes the change; false when the record could not be stored, so nothing was published.
  bool publishAddrs(const std::vector<multiaddr::Multiaddr>& prev,
                    const std::vector<multiaddr::Multiaddr>& current);
  void background(const base::Context& ctx);

  void emitProtocolsUpdated(event::EvtLocalProtocolsUpdated evt);
  [[nodiscard]] base::Result<void> dialPeer(const base::Context& ctx, const peer::ID& p);
  // Waits for identify on `c`; the context's end fails with "identify failed to complete".
  [[nodiscard]] base::Result<void> waitIdentify(const base::Context& ctx,
                                                const std::shared_ptr<network::Conn>& c) const;
  [[nodiscard]] base::Result<std::shared_ptr<network::Stream>> negotiate(
      const base::Context& ctx, const std::shared_ptr<network::Stream>& s, const peer::ID& p,
      const protocol::IDs& protos);
  // Undoes what a failed NewHost built.
  void closeBuilt();

  std::pair<base::Context, base::CancelFunc> ctx_ = base::WithCancel(base::Background());
  base::Once<void> closeSync_;
  base::Once<void> startSync_;
  const std::shared_ptr<network::Network> network_;
  base::Clock& clock_;
  std::unique_ptr<pstoremanager::PeerstoreManager> psManager_;
  std::shared_ptr<multistream::Muxer> mux_ = std::make_shared<multistream::Muxer>();
  std::weak_ptr<identify::IDService> ids_;
  std::weak_ptr<HolePunchService> hps_;
  std::unique_ptr<NATManager> natmgr_;
  std::shared_ptr<connmgr::ConnManager> cmgr_;
  std::shared_ptr<event::Bus> eventbus_;
  std::weak_ptr<RelayManager> relayManager_;
  basic::AddrsFactory addrsFactory_;
  bool hasAddrsFactory_ = false;
  base::Duration negtimeout_ = kDefaultNegotiationTimeout;
  struct {
    std::unique_ptr<event::Emitter> evtLocalProtocolsUpdated;
    std::unique_ptr<event::Emitter> evtLocalAddrsUpdated;
  } emitters_;
  // Shared with the network's notifiee, which may outlive the host.
  const std::shared_ptr<base::Signal> addrChangeChan_ = std::make_shared<base::Signal>();
  RouteLookupFunc routeLookup_;
  InterfaceAddrsFunc interfaceAddrs_;
  mutable base::RWMutex addrMu_;
  internal::backoff::ExpBackoff updateLocalIPv4Backoff_;
  internal::backoff::ExpBackoff updateLocalIPv6Backoff_;
  std::vector<multiaddr::Multiaddr> filteredInterfaceAddrs_;
  std::vector<multiaddr::Multiaddr> allInterfaceAddrs_;
  std::shared_ptr<AutoNAT> autoNat_;
  base::LockedSharedPtr<const std::vector<multiaddr::Multiaddr>> relayAddrs_{
      std::make_shared<const std::vector<multiaddr::Multiaddr>>()};
  const bool disableSignedPeerRecord_;
  crypto::PrivKeyPtr signKey_;
  peerstore::CertifiedAddrBook* caBook_ = nullptr;
  std::weak_ptr<AutoNATv2> autonatv2_;
  std::shared_ptr<network::Notifiee> cmgrNotifiee_;
  std::shared_ptr<network::Notifiee> addrNotifiee_;
  base::Mutex loopMu_;
  std::unique_ptr<base::Task> loop_;
};

// Builds the host (see HostOpts); nothing runs until Start but what the services start on their
// own. A failure closes what was built and names the step that failed.
[[nodiscard]] base::Result<std::shared_ptr<BasicHost>> NewHost(std::shared_ptr<network::Network> n,
                                                               HostOpts opts = {});

}  // namespace p2p::basic
