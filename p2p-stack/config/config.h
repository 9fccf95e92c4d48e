#pragma once
// The node configuration record and node construction: NewNode checks the record, wires the
// node's parts through a construction graph, starts it and hands back a host whose Close takes
// the whole node down. Not thread-safe: one Config builds one node, on the caller's thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/endpoint.h"
#include "base/metrics/registry.h"
#include "base/result.h"
#include "base/task.h"
#include "base/time.h"
#include "p2p-stack/core/connmgr/conn_manager.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/metrics/reporter.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/core/network/pnet.h"
#include "p2p-stack/core/network/resource_manager.h"
#include "p2p-stack/core/network/transport.h"
#include "p2p-stack/core/network/types.h"
#include "p2p-stack/graph/graph.h"
#include "p2p-stack/multiaddr/multiaddr.h"
#include "p2p-stack/p2p/host/autonat/autonat.h"
#include "p2p-stack/p2p/host/basic/basic_host.h"
#include "p2p-stack/p2p/host/peerstore/peerstore.h"
#include "p2p-stack/p2p/host/routed/routed.h"
#include "p2p-stack/p2p/net/swarm/black_hole_detector.h"
#include "p2p-stack/p2p/net/swarm/swarm.h"
#include "p2p-stack/p2p/net/upgrader/upgrader.h"
#include "p2p-stack/p2p/protocol/holepunch/tracer.h"
#include "quic/stateless_resetter.h"
#include "quic/sys_conn.h"
#include "quic/transport.h"

namespace p2p::config {

using SecurityCtor = std::function<base::Result<std::shared_ptr<network::SecureTransport>>(
    protocol::ID id, crypto::PrivKeyPtr key, std::vector<upgrader::StreamMuxer> muxers)>;

struct Security {
  protocol::ID ID;
  SecurityCtor Constructor;
};

struct AutoNATConfig {
  std::optional<network::Reachability> ForceReachability;
  bool EnableService = false;
  int ThrottleGlobalLimit = 0;
  int ThrottlePeerLimit = 0;
  // 0: the throttle settings are not passed on.
  base::Duration ThrottleInterval{};
};

using NATManagerC = basic::NATManagerCtor;
// The peer router of a routed node, made for the node's host.
using RoutingC =
    std::function<base::Result<std::shared_ptr<routed::Routing>>(std::shared_ptr<host::Host>)>;
using AutoNATMaker = std::function<base::Result<std::unique_ptr<autonat::AutoNAT>>(
    host::Host& h, std::vector<autonat::Option> opts)>;

class Config;
using Option = std::function<base::Result<void>(Config&)>;

// The AutoNAT settings are embedded: their fields are the record's own.
class Config : public AutoNATConfig {
 public:
  std::string UserAgent;
  std::string ProtocolVersion;
  crypto::PrivKeyPtr PeerKey;
  std::vector<graph::Entry> QUICReuse;
  std::vector<graph::Entry> Transports;
  std::vector<upgrader::StreamMuxer> Muxers;
  std::vector<Security> SecurityTransports;
  bool Insecure = false;
  network::PSK PSK;
  base::Duration DialTimeout{};
  bool RelayCustom = false;
  bool Relay = false;
  bool EnableRelayService = false;
  std::vector<multiaddr::Multiaddr> ListenAddrs;
  basic::AddrsFactory AddrsFactory;
  std::shared_ptr<network::ConnectionGater> ConnectionGater;
  std::shared_ptr<connmgr::ConnManager> ConnManager;
  std::shared_ptr<network::ResourceManager> ResourceManager;
  NATManagerC NATManager;
  std::shared_ptr<peerstore::Peerstore> Peerstore;
  std::shared_ptr<metrics::Reporter> Reporter;
  std::shared_ptr<network::MultiaddrDNSResolver> MultiaddrResolver;
  bool DisablePing = false;
  RoutingC Routing;
  bool EnableAutoRelay = false;
  bool EnableHolePunching = false;
  std::vector<holepunch::Option> HolePunchingOptions;
  bool DisableMetrics = false;
  base::metrics::Registerer* MetricsRegisterer = nullptr;
  network::DialRanker DialRanker;
  std::vector<swarm::Option> SwarmOpts;
  bool DisableIdentifyAddressDiscovery = false;
  bool EnableAutoNATv2 = false;
  std::shared_ptr<swarm::BlackHoleSuccessCounter> UDPBlackHoleSuccessCounter;
  bool CustomUDPBlackHoleSuccessCounter = false;
  std::shared_ptr<swarm::BlackHoleSuccessCounter> IPv6BlackHoleSuccessCounter;
  bool CustomIPv6BlackHoleSuccessCounter = false;
  std::vector<graph::Entry> UserGraphOptions;
  bool ShareTCPListener = false;
  bool QUICDatagramsEnabled = false;
  // The host's optional services (hole punching, AutoNAT v2, ...), handed to NewHost.
  basic::HostServices HostServices;
  // The maker of the node's AutoNAT; none: autonat::New. Tests put their own here to see the
  // options AutoNAT is given and to refuse it.
  AutoNATMaker NewAutoNAT;

  // Applies `opts` in order, skipping absent ones; the first failure is returned unchanged and
  // what earlier options wrote stays.
  [[nodiscard]] base::Result<void> Apply(const std::vector<Option>& opts);
  // Builds and starts the node. The result's Close takes it down. A failure after the graph
  // exists stops what had started, closes the host if built and then the record's resource
  // manager, connection manager and peerstore: no socket or task is left behind.
  [[nodiscard]] base::Result<std::shared_ptr<host::Host>> NewNode();

  // The pieces of NewNode, reachable for tests.
  [[nodiscard]] base::Result<void> validate();
  [[nodiscard]] base::Result<std::shared_ptr<swarm::Swarm>> makeSwarm(event::Bus& bus,
                                                                      bool enable_metrics);
  [[nodiscard]] base::Result<std::shared_ptr<basic::BasicHost>> newBasicHost(
      std::shared_ptr<swarm::Swarm> swarm, std::shared_ptr<event::Bus> bus);
  [[nodiscard]] base::Result<std::vector<graph::Entry>> addTransports();
  [[nodiscard]] base::Result<void> addAutoNAT(const std::shared_ptr<basic::BasicHost>& h);
  // The AutoNAT v2 dialer: a blank host over a dial-only swarm of its own.
  [[nodiscard]] base::Result<std::shared_ptr<host::Host>> makeAutoNATV2Host();

 private:
  // Closes the record's resource manager, connection manager and peerstore, each if present.
  void closeComponents();

  // The AutoNAT dialers' watchers, handed to the node's host, which joins them on Close.
  std::unique_ptr<base::Task> dialerWatcher_;
  std::unique_ptr<base::Task> autonatV2Watcher_;
};

// The two keys of the node's QUIC socket manager, derived from its identity key: the same key
// always gives the same two keys. Fails when the key has no raw form.
[[nodiscard]] base::Result<::quic::StatelessResetKey> PrivKeyToStatelessResetKey(
    const crypto::PrivKey& key);
[[nodiscard]] base::Result<::quic::handshake::TokenProtectorKey> PrivKeyToTokenGeneratorKey(
    const crypto::PrivKey& key);

// The secure channels of `unordered` in the preference order of `configured`; fails
// "inconsistent length for security transports" when the counts differ.
[[nodiscard]] base::Result<std::vector<std::shared_ptr<network::SecureTransport>>> orderSecurity(
    const std::vector<Security>& configured,
    const std::vector<std::shared_ptr<network::SecureTransport>>& unordered);

// What AutoNAT probes: the host's full address list, through `factory` when given, public
// addresses only. The host is held weakly: AutoNAT belongs to it.
[[nodiscard]] std::function<std::vector<multiaddr::Multiaddr>()> publicAddrsFunc(
    std::weak_ptr<basic::BasicHost> h, basic::AddrsFactory factory);

// For WebRTC-direct: opens, or shares with the QUIC listener on the same address, a UDP socket.
struct UDPListenFunc {
  std::function<base::Result<std::shared_ptr<::quic::PacketConn>>(std::string_view network,
                                                                  const base::Endpoint& laddr)>
      Listen;
};

}  // namespace p2p::config
