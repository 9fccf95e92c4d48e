/*
 * Sets up AutoNAT for a node, including the separate swarms it dials from. makeDialer copies the
 * node's connection settings into a fresh Config, runs a small dependency graph from it and
 * returns the swarm with a task that later stops that graph. addAutoNAT uses it when the service
 * is enabled and gives the finished AutoNAT to the host; makeAutoNATV2Host asks for the variant
 * with a blank host. The watcher tasks are kept in the node's Config, so they outlive the calls
 * that create them.
 */
#include <algorithm>

#include "base/select.h"
#include "p2p-stack/config/config.h"
#include "p2p-stack/config/log.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/multiaddr/address_class.h"
#include "p2p-stack/p2p/host/autonat/autonat.h"
#include "p2p-stack/p2p/host/autonat/options.h"
#include "p2p-stack/p2p/host/blank/blank.h"
#include "p2p-stack/p2p/host/eventbus/basic.h"
#include "p2p-stack/p2p/host/peerstore/pstoremem/peerstore.h"
#include "p2p-stack/p2p/net/swarm/dial_ranker.h"

namespace p2p::config {
namespace {

// A dial-only swarm with an identity and peerstore of its own in a started graph of its own,
// and the watcher that stops that graph once the swarm is closed. The AutoNAT v2 dialer shares
// the node's black-hole counters, read-only, and puts a blank host over its swarm.
struct dialerNode {
  std::shared_ptr<swarm::Swarm> swarm;
  // Stays null for the dialer that addAutoNAT makes.
  std::shared_ptr<blank::BlankHost> host;  // the AutoNAT v2 dialer's only
  std::unique_ptr<base::Task> watcher;
};

// Nothing is running until app->Start(), so the earlier error returns have no graph to stop; from
// there on, each failure path stops the graph before returning.
base::Result<dialerNode> makeDialer(const Config& node, bool v2) {
  // A new key gives the dialer a peer ID different from the node's, so its connections are not
  // taken for the node's own.
  auto pair = crypto::GenerateEd25519Key(crypto::SecureRandom);
  if (!pair) return std::unexpected(pair.error());
  auto ps = pstoremem::NewPeerstore({});
  if (!ps) return std::unexpected(ps.error());
  std::shared_ptr<peerstore::Peerstore> peers = std::move(*ps);

  Config dialer;
  // Connection settings, the gater and the resource manager come from the node, so its limits and
  // filters also cover these dials. Fields not set here keep their Config defaults.
  dialer.Transports = node.Transports;
  dialer.Muxers = node.Muxers;
  dialer.SecurityTransports = node.SecurityTransports;
  dialer.Insecure = node.Insecure;
  dialer.PSK = node.PSK;
  dialer.ConnectionGater = node.ConnectionGater;
  dialer.Reporter = node.Reporter;
  dialer.ResourceManager = node.ResourceManager;
  dialer.PeerKey = pair->priv;
  dialer.Peerstore = peers;
  dialer.DialRanker = swarm::NoDelayDialRanker;
  if (v2) {
    dialer.SwarmOpts = {swarm::WithReadOnlyBlackHoleDetector()};
    dialer.UDPBlackHoleSuccessCounter = node.UDPBlackHoleSuccessCounter;
    dialer.IPv6BlackHoleSuccessCounter = node.IPv6BlackHoleSuccessCounter;
  } else {
    // With null counters this dialer neither reads nor changes the node's black-hole statistics.
    dialer.SwarmOpts = {swarm::WithUDPBlackHoleSuccessCounter(nullptr),
                        swarm::WithIPv6BlackHoleSuccessCounter(nullptr)};
  }
  // Metrics stay on for the dialer's QUIC socket manager, in the default registry.
  auto entries = dialer.addTransports();
  if (!entries) return std::unexpected(entries.error());

  // A bus of its own keeps the dialer swarm's events off the node's bus.
  entries->push_back(graph::Provide<std::shared_ptr<event::Bus>>(
      [](graph::Resolver&) -> base::Result<std::shared_ptr<event::Bus>> {
        return eventbus::NewBus();
      }));
  // The dialer Config lives in the constructor: makeSwarm reads it only while the graph builds.
  auto dialer_cfg = std::make_shared<Config>(std::move(dialer));
  entries->push_back(graph::Provide<std::shared_ptr<swarm::Swarm>>(
      [dialer_cfg, peers](graph::Resolver& r) -> base::Result<std::shared_ptr<swarm::Swarm>> {
        auto bus = r.Get<std::shared_ptr<event::Bus>>();
        if (!bus) return std::unexpected(bus.error());
        // The peerstore was made outside the graph, so the graph needs this hook to close it. In
        // normal use that happens after the swarm is done, because the watcher stops the graph
        // only then.
        r.lifecycle().Append(
            {.OnStart = {}, .OnStop = [peers]() -> base::Result<void> { return peers->Close(); }});
        return dialer_cfg->makeSwarm(**bus, /*enable_metrics=*/false);
      }));
  if (v2) {
    entries->push_back(graph::Provide<std::shared_ptr<blank::BlankHost>>(
        [](graph::Resolver& r) -> base::Result<std::shared_ptr<blank::BlankHost>> {
          auto sw = r.Get<std::shared_ptr<swarm::Swarm>>();
          if (!sw) return std::unexpected(sw.error());
          auto h = blank::NewBlankHost(*sw);
          if (!h) return std::unexpected(base::Error("autonat v2 dialer: no blank host"));
          return h;
        }));
    // Offers the same blank host under its interface type, for entries that ask for host::Host.
    entries->push_back(graph::ProvideAs<host::Host, blank::BlankHost>(
        [](graph::Resolver& r) { return r.Get<std::shared_ptr<blank::BlankHost>>(); }));
    // Asking for the host makes the graph build it, and the swarm beneath it, so that Built finds
    // it after the start.
    entries->push_back(graph::Invoke([](graph::Resolver& r) -> base::Result<void> {
      auto h = r.Get<std::shared_ptr<blank::BlankHost>>();
      if (!h) return std::unexpected(h.error());
      return {};
    }));
  }
  // The ID is read from the built swarm, so it cannot differ from the identity the swarm uses.
  entries->push_back(graph::Provide<peer::ID>([](graph::Resolver& r) -> base::Result<peer::ID> {
    auto sw = r.Get<std::shared_ptr<swarm::Swarm>>();
    if (!sw) return std::unexpected(sw.error());
    return (*sw)->LocalPeer();
  }));
  // This is the key also set as dialer.PeerKey; entries that ask for a private key must get the
  // dialer's and not the node's.
  entries->push_back(graph::Supply<crypto::PrivKeyPtr>(pair->priv));

  std::shared_ptr<graph::App> app = graph::App::New(std::move(*entries));
  // A failed start may leave some parts running, so the graph is stopped; the start error is
  // returned and the result of Stop is dropped.
  if (auto r = app->Start(); !r) {
    (void)app->Stop();
    return std::unexpected(r.error());
  }
  const auto* built = app->Built<std::shared_ptr<swarm::Swarm>>();
  if (!built) {
    (void)app->Stop();
    return std::unexpected(base::Error("autonat dialer: no swarm built"));
  }
  dialerNode out{.swarm = *built, .host = nullptr, .watcher = nullptr};
  if (const auto* h = app->Built<std::shared_ptr<blank::BlankHost>>()) out.host = *h;
  // The task holds the app, which keeps the graph alive after this function returns. Whatever ends
  // the wait, the graph is stopped next.
  out.watcher = std::make_unique<base::Task>(
      [app, sw = out.swarm](const base::Context& ctx) {
        base::Select(ctx).OnEvent(*sw->Done(), [] {}).Wait();
        (void)app->Stop();
      },
      base::TaskOptions{.name = "autonat-dialer"});
  return out;
}

}  // namespace

// Returns a function that computes the public addresses anew at each call. It holds the host
// weakly, since the host is given the AutoNAT that uses this function and a strong pointer could
// keep both alive. Once the host is gone, the list starts empty.
std::function<std::vector<multiaddr::Multiaddr>()> publicAddrsFunc(
    std::weak_ptr<basic::BasicHost> h, basic::AddrsFactory factory) {
  return [h = std::move(h), factory = std::move(factory)]() {
    std::vector<multiaddr::Multiaddr> all;
    if (auto host = h.lock()) all = host->AllAddrs();
    // The factory runs before the filter, so private addresses it adds are removed as well.
    if (factory) all = factory(std::move(all));
    std::erase_if(all, [](const multiaddr::Multiaddr& a) { return !multiaddr::IsPublicAddr(a); });
    return all;
  };
}

base::Result<void> Config::addAutoNAT(const std::shared_ptr<basic::BasicHost>& h) {
  std::vector<autonat::Option> opts{autonat::UsingAddresses(publicAddrsFunc(h, AddrsFactory))};
  if (!DisableMetrics) {
    std::vector<autonat::MetricsTracerOption> tracer_opts;
    if (MetricsRegisterer) tracer_opts.push_back(autonat::WithRegisterer(MetricsRegisterer));
    opts.push_back(autonat::WithMetricsTracer(autonat::NewMetricsTracer(tracer_opts)));
  }
  const AutoNATConfig& cfg = *this;
  // A zero interval leaves AutoNAT's own throttling in place, and a peer limit set without an
  // interval is then not passed on either.
  if (cfg.ThrottleInterval != base::Duration{}) {
    opts.push_back(autonat::WithThrottling(cfg.ThrottleGlobalLimit, cfg.ThrottleInterval));
    opts.push_back(autonat::WithPeerThrottling(cfg.ThrottlePeerLimit));
  }
  std::shared_ptr<swarm::Swarm> dialer_swarm;
  if (cfg.EnableService) {
    auto dialer = makeDialer(*this, /*v2=*/false);
    if (!dialer) return std::unexpected(dialer.error());
    // The watcher is stored before AutoNAT is created, so the graph has its watcher on both the
    // success and the failure path.
    dialerWatcher_ = std::move(dialer->watcher);
    dialer_swarm = dialer->swarm;
    opts.push_back(autonat::EnableService(dialer_swarm));
  }
  if (cfg.ForceReachability) opts.push_back(autonat::WithReachability(*cfg.ForceReachability));

  // A custom constructor, when set, replaces the default one and receives the same options, dialer
  // included.
  auto a = NewAutoNAT ? NewAutoNAT(*h, std::move(opts)) : autonat::New(*h, std::move(opts));
  if (!a) {
    // AutoNAT did not come to own the dialer: close it here, and its watcher stops its graph.
    if (dialer_swarm) (void)dialer_swarm->Close();
    dialerWatcher_.reset();
    return std::unexpected(base::Wrap(a.error(), "autonat init failed"));
  }
  h->SetAutoNat(std::move(*a));
  return {};
}

// The caller gets the blank host as a plain host; closing its swarm is what lets the watcher stop
// the graph. The watcher has its own member, so this dialer can exist beside the one from
// addAutoNAT.
base::Result<std::shared_ptr<host::Host>> Config::makeAutoNATV2Host() {
  auto dialer = makeDialer(*this, /*v2=*/true);
  if (!dialer) return std::unexpected(dialer.error());
  autonatV2Watcher_ = std::move(dialer->watcher);
  return std::shared_ptr<host::Host>(dialer->host);
}

}  // namespace p2p::config
