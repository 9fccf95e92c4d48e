/*
 * Turns the configuration record into a running node. After the settings are checked, the parts
 * are listed as graph entries: the event bus, the swarm over it, the basic host over both, the
 * transports and, when a router is configured, a routed host around the basic one. Starting the
 * graph makes the swarm listen and then starts the host; AutoNAT joins only after that. The result
 * is a host object that takes over the graph and the dialers' watcher tasks. The record's resource
 * manager, connection manager and peerstore are shared with the node, so failure paths have to
 * close them too.
 */
#include "p2p-stack/config/config.h"

#include "p2p-stack/config/host.h"
#include "p2p-stack/config/log.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/p2p/host/eventbus/basic.h"
#include "p2p-stack/p2p/host/eventbus/metrics.h"
#include "p2p-stack/p2p/host/resource-manager/stats.h"
#include "p2p-stack/p2p/protocol/holepunch/holepunch.h"
#include "p2p-stack/p2p/protocol/holepunch/metrics.h"
#include "p2p-stack/p2p/transport/quicreuse/conn_manager.h"

namespace p2p::config {

base::Result<void> Config::Apply(const std::vector<Option>& opts) {
  for (const Option& opt : opts) {
    // Calling an empty std::function would throw, so an unset option is passed over instead of
    // ending the loop.
    if (!opt) continue;
    if (auto r = opt(*this); !r) return r;
  }
  return {};
}

// Runs before anything is built and looks only at combinations of settings. For example,
// EnableAutoRelay with Relay off is refused here, while a limit conflict between the two managers
// is only logged.
base::Result<void> Config::validate() {
  if (EnableAutoRelay && !Relay) {
    return std::unexpected(base::Error("cannot enable autorelay; relay is not enabled"));
  }
  // The cast gives null both for an absent resource manager and for one that does not report a
  // connection limit; in either case there is nothing to compare and the check is skipped.
  if (const auto* limiter = dynamic_cast<const connmgr::GetConnLimiter*>(ResourceManager.get());
      limiter && ConnManager) {
    // A conflict leaves the node usable, with the resource manager refusing first.
    if (auto r = ConnManager->CheckLimit(*limiter); !r) {
      logger().Warnf("rcmgr limit conflicts with connmgr limit: {}", r.error().Message());
    }
  }
  if (!PSK.empty() && ShareTCPListener) {
    return std::unexpected(base::Error("cannot use shared TCP listener with PSK"));
  }
  return {};
}

// Used on failure paths, where another error is already on its way to the caller, so the results
// of these closes are dropped. The pointers stay set: the record still refers to the closed parts
// afterwards.
void Config::closeComponents() {
  if (ResourceManager) (void)ResourceManager->Close();
  if (ConnManager) (void)ConnManager->Close();
  if (Peerstore) (void)Peerstore->Close();
}

// The missing-peerstore, forced-private-network and missing-key checks come before the first
// write, so a refusal there leaves the peerstore as it was.
base::Result<std::shared_ptr<swarm::Swarm>> Config::makeSwarm(event::Bus& bus,
                                                              bool enable_metrics) {
  if (!Peerstore) return std::unexpected(base::Error("no peerstore specified"));
  if (network::ForcePrivateNetwork() && PSK.empty()) {
    logger().Error(
        "tried to create a libp2p node with no Private Network Protector but usage of Private "
        "Networks is forced by the environment");
    return std::unexpected(network::ErrNotInPrivateNetwork);
  }
  if (!PeerKey) return std::unexpected(base::Error("no peer key specified"));
  // The swarm's identity follows from PeerKey alone. Both halves of the key are stored under that
  // ID before the swarm is made with the same peerstore.
  auto pid = peer::IDFromPublicKey(*PeerKey->GetPublic());
  if (!pid) return std::unexpected(std::move(pid).error());
  if (auto r = Peerstore->AddPrivKey(*pid, PeerKey); !r) return std::unexpected(r.error());
  if (auto r = Peerstore->AddPubKey(*pid, PeerKey->GetPublic()); !r) {
    return std::unexpected(r.error());
  }

  // A copy, so that the record's own list does not grow and a second call starts again from the
  // caller's options. The settings below are appended after them.
  std::vector<swarm::Option> opts = SwarmOpts;
  // Both counters are always set: an absent one turns that detection off rather than leaving
  // the swarm's own in place.
  opts.push_back(swarm::WithUDPBlackHoleSuccessCounter(UDPBlackHoleSuccessCounter));
  opts.push_back(swarm::WithIPv6BlackHoleSuccessCounter(IPv6BlackHoleSuccessCounter));
  if (Reporter) opts.push_back(swarm::WithMetrics(Reporter));
  if (ConnectionGater) opts.push_back(swarm::WithConnectionGater(ConnectionGater));
  // Zero means unset: the option is left out and the swarm keeps its default timeout, whereas 3
  // seconds would be passed on as it is.
  if (DialTimeout != base::Duration{}) opts.push_back(swarm::WithDialTimeout(DialTimeout));
  if (ResourceManager) opts.push_back(swarm::WithResourceManager(ResourceManager));
  if (MultiaddrResolver) opts.push_back(swarm::WithMultiaddrResolver(MultiaddrResolver));
  if (DialRanker) opts.push_back(swarm::WithDialRanker(DialRanker));
  // Decided by the argument, not by DisableMetrics, so a direct caller can have a swarm without a
  // tracer whatever the record says.
  if (enable_metrics) {
    opts.push_back(swarm::WithMetricsTracer(
        swarm::NewMetricsTracer({swarm::WithRegisterer(MetricsRegisterer)})));
  }
  return swarm::NewSwarm(*pid, Peerstore, bus, std::move(opts));
}

base::Result<std::shared_ptr<basic::BasicHost>> Config::newBasicHost(
    std::shared_ptr<swarm::Swarm> swarm, std::shared_ptr<event::Bus> bus) {
  basic::HostOpts opts;
  // The dialer is made before the host, so a failure here returns with no basic host to undo.
  if (EnableAutoNATv2) {
    auto dialer = makeAutoNATV2Host();
    if (!dialer) return std::unexpected(dialer.error());
    opts.AutoNATv2Dialer = *dialer;
  }
  opts.EventBus = std::move(bus);
  opts.ConnManager = ConnManager;
  opts.AddrsFactory = AddrsFactory;
  opts.NATManager = NATManager;
  opts.EnablePing = !DisablePing;
  opts.UserAgent = UserAgent;
  opts.ProtocolVersion = ProtocolVersion;
  opts.EnableHolePunching = EnableHolePunching;
  opts.Services = HostServices;
  // Only the copy in opts is filled in; the record's HostServices stays as the caller left it. A
  // constructor set by the caller wins, and HolePunchingOptions are then not used.
  if (EnableHolePunching && !opts.Services.NewHolePunchService) {
    // The metrics tracer goes first, so that a tracer option of the caller's takes its place.
    std::vector<holepunch::Option> hole_punching = HolePunchingOptions;
    if (!DisableMetrics) {
      std::vector<holepunch::MetricsTracerOption> tracer_opts;
      if (MetricsRegisterer) tracer_opts.push_back(holepunch::WithRegisterer(*MetricsRegisterer));
      hole_punching.insert(hole_punching.begin(),
                           holepunch::WithMetricsTracer(holepunch::NewMetricsTracer(tracer_opts)));
    }
    opts.Services.NewHolePunchService = holepunch::HostConstructor(std::move(hole_punching));
  }
  opts.EnableRelayService = EnableRelayService;
  opts.DisableIdentifyAddressDiscovery = DisableIdentifyAddressDiscovery;
  opts.EnableAutoNATv2 = EnableAutoNATv2;
  opts.EnableMetrics = !DisableMetrics;
  opts.MetricsRegisterer = MetricsRegisterer;
  return basic::NewHost(std::move(swarm), std::move(opts));
}

namespace {

// The bus gets a tracer even when DisableMetrics is set. WithRegisterer takes a reference, so a
// null registerer means leaving the option out.
std::shared_ptr<event::Bus> newNodeBus(base::metrics::Registerer* registerer) {
  std::vector<eventbus::MetricsTracerOption> tracer_opts;
  if (registerer) tracer_opts.push_back(eventbus::WithRegisterer(*registerer));
  return eventbus::NewBus({eventbus::WithMetricsTracer(eventbus::NewMetricsTracer(tracer_opts))});
}

}  // namespace

base::Result<std::shared_ptr<host::Host>> Config::NewNode() {
  if (auto r = validate(); !r) {
    // Nothing is built yet, but the caller's components are closed even so: a refused record gives
    // up its parts just as a failed start does.
    closeComponents();
    return std::unexpected(r.error());
  }
  // Registered outside the graph, before any part is built. Without a registerer in the record the
  // process-wide default one is used.
  if (!DisableMetrics) {
    resource_manager::StatsTraceReporter::MustRegisterWith(
        MetricsRegisterer ? *MetricsRegisterer : base::metrics::DefaultRegisterer());
  }

  // Filled in by the Invoke entries below through reference captures, which is sound because the
  // graph runs them before Start returns, while this frame is alive. routed_host stays null
  // without Routing, and that later selects the type of the result.
  std::shared_ptr<basic::BasicHost> built_host;
  std::shared_ptr<routed::RoutedHost> routed_host;
  std::vector<graph::Entry> entries;
  entries.push_back(graph::Provide<std::shared_ptr<event::Bus>>(
      [this](graph::Resolver&) -> base::Result<std::shared_ptr<event::Bus>> {
        return newNodeBus(MetricsRegisterer);
      }));
  entries.push_back(graph::Supply<crypto::PrivKeyPtr>(PeerKey));
  entries.push_back(graph::Provide<std::shared_ptr<swarm::Swarm>>(
      [this](graph::Resolver& r) -> base::Result<std::shared_ptr<swarm::Swarm>> {
        auto bus = r.Get<std::shared_ptr<event::Bus>>();
        if (!bus) return std::unexpected(bus.error());
        // Built first, so that its stop hook comes before the swarm's and runs after it.
        auto quic = r.Get<std::shared_ptr<quicreuse::ConnManager>>();
        if (!quic) return std::unexpected(quic.error());
        auto s = makeSwarm(**bus, !DisableMetrics);
        if (!s) return s;
        std::shared_ptr<swarm::Swarm> sw = *s;
        // Building the swarm binds no listen address; that waits for the start hook. An empty
        // ListenAddrs gives a dial-only node. Each hook holds its own reference to the swarm, so
        // it is still there when the graph stops.
        r.lifecycle().Append(
            {.OnStart = [this, sw]() -> base::Result<void> { return sw->Listen(ListenAddrs); },
             .OnStop = [sw]() -> base::Result<void> { return sw->Close(); }});
        return sw;
      }));
  entries.push_back(graph::Provide<std::shared_ptr<basic::BasicHost>>(
      [this](graph::Resolver& r) -> base::Result<std::shared_ptr<basic::BasicHost>> {
        auto sw = r.Get<std::shared_ptr<swarm::Swarm>>();
        if (!sw) return std::unexpected(sw.error());
        auto bus = r.Get<std::shared_ptr<event::Bus>>();
        if (!bus) return std::unexpected(bus.error());
        return newBasicHost(*sw, *bus);
      }));
  entries.push_back(graph::Provide<std::shared_ptr<identify::IDService>>(
      [](graph::Resolver& r) -> base::Result<std::shared_ptr<identify::IDService>> {
        auto h = r.Get<std::shared_ptr<basic::BasicHost>>();
        if (!h) return std::unexpected(h.error());
        return (*h)->IDService();
      }));
  // Entries that ask for the host::Host interface get the basic host, never the routed one. The
  // router is made from this entry and the routed host needs the router, so providing the routed
  // host here would make a cycle.
  entries.push_back(graph::ProvideAs<host::Host, basic::BasicHost>(
      [](graph::Resolver& r) { return r.Get<std::shared_ptr<basic::BasicHost>>(); }));
  entries.push_back(graph::Provide<peer::ID>([](graph::Resolver& r) -> base::Result<peer::ID> {
    auto sw = r.Get<std::shared_ptr<swarm::Swarm>>();
    if (!sw) return std::unexpected(sw.error());
    return (*sw)->LocalPeer();
  }));
  auto transports = addTransports();
  if (!transports) return std::unexpected(transports.error());
  for (graph::Entry& e : *transports) entries.push_back(std::move(e));
  if (Routing) {
    entries.push_back(graph::Provide<std::shared_ptr<routed::Routing>>(
        [this](graph::Resolver& r) -> base::Result<std::shared_ptr<routed::Routing>> {
          auto h = r.Get<std::shared_ptr<host::Host>>();
          if (!h) return std::unexpected(h.error());
          return Routing(*h);
        }));
    entries.push_back(graph::Provide<std::shared_ptr<routed::RoutedHost>>(
        [](graph::Resolver& r) -> base::Result<std::shared_ptr<routed::RoutedHost>> {
          auto h = r.Get<std::shared_ptr<host::Host>>();
          if (!h) return std::unexpected(h.error());
          auto router = r.Get<std::shared_ptr<routed::Routing>>();
          if (!router) return std::unexpected(router.error());
          return routed::Wrap(*h, *router);
        }));
  }
  // Captures the host, building it when no transport (the relay client) has yet.
  entries.push_back(graph::Invoke([&built_host](graph::Resolver& r) -> base::Result<void> {
    auto h = r.Get<std::shared_ptr<basic::BasicHost>>();
    if (!h) return std::unexpected(h.error());
    built_host = *h;
    return {};
  }));
  entries.push_back(graph::Invoke([](graph::Resolver& r) -> base::Result<void> {
    auto h = r.Get<std::shared_ptr<basic::BasicHost>>();
    if (!h) return std::unexpected(h.error());
    std::shared_ptr<basic::BasicHost> host = *h;
    // Getting the host above has already built the swarm, so the swarm's listen hook comes first
    // and the host starts on a listening swarm. There is no stop hook because the host is closed
    // separately, after the graph has stopped.
    r.lifecycle().Append({.OnStart = [host]() -> base::Result<void> {
                            host->Start();
                            return {};
                          },
                          .OnStop = {}});
    return {};
  }));
  if (Routing) {
    // This request is what makes the graph build the router and the routed host, so an error from
    // the Routing function fails the start.
    entries.push_back(graph::Invoke([&routed_host](graph::Resolver& r) -> base::Result<void> {
      auto h = r.Get<std::shared_ptr<routed::RoutedHost>>();
      if (!h) return std::unexpected(h.error());
      routed_host = *h;
      return {};
    }));
  }
  // Added last, so a start hook from a caller's Invoke entry runs once the node listens and its
  // host has started. If such a hook fails, the whole node is undone.
  for (const graph::Entry& e : UserGraphOptions) entries.push_back(e);

  auto app = graph::App::New(std::move(entries));
  // Undoes a failed build or start: the planes rebuild nodes on every network change, and a
  // socket left on their fixed port would fail every retry.
  auto undo = [&](base::Error err) -> base::Result<std::shared_ptr<host::Host>> {
    (void)app->Stop();
    // Asks the graph rather than built_host: a transport may have had the host built before a
    // later entry failed, with the capturing entry not yet run. closeComponents follows because
    // without a host nothing else would close the record's parts.
    if (const auto* h = app->Built<std::shared_ptr<basic::BasicHost>>()) (void)(*h)->Close();
    closeComponents();
    return std::unexpected(std::move(err));
  };
  if (auto r = app->Start(); !r) return undo(r.error());

  // Works on the basic host even for a routed node, and needs the start to have succeeded, since
  // only then is built_host certain to be set.
  if (auto r = addAutoNAT(built_host); !r) {
    (void)app->Stop();
    // The routed host's close is its inner host's: the basic host, whose close runs once.
    (void)built_host->Close();
    return std::unexpected(r.error());
  }
  // Holds zero, one or two tasks: an absent watcher is left out, so the host is not handed a null
  // one. Moving them empties the record's members.
  std::vector<std::unique_ptr<base::Task>> watchers;
  if (dialerWatcher_) watchers.push_back(std::move(dialerWatcher_));
  if (autonatV2Watcher_) watchers.push_back(std::move(autonatV2Watcher_));
  if (routed_host) {
    return std::make_shared<closableRoutedHost>(std::move(app), std::move(routed_host),
                                                std::move(watchers));
  }
  return std::make_shared<closableBasicHost>(std::move(app), std::move(built_host),
                                             std::move(watchers));
}

}  // namespace p2p::config
