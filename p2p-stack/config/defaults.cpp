/*
 * Completes a node's configuration from a table that pairs a test on the record with an option.
 * fillDefaults walks the table and applies an option where its test holds; since each test sees
 * what earlier entries did, the order of the table is part of its meaning. Components such as the
 * peerstore are built inside closures when an option is applied, not when the table is made, so
 * one process-wide table serves many nodes. New appends FillDefaults to the caller's options and
 * passes the list to NewWithoutDefaults, which applies it to a new record and builds the node only
 * if that succeeds.
 */
#include "p2p-stack/config/defaults.h"

#include "p2p-stack/config/service_limits.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/p2p/host/peerstore/pstoremem/peerstore.h"
#include "p2p-stack/p2p/host/resource-manager/rcmgr.h"
#include "p2p-stack/p2p/muxer/yamux/transport.h"
#include "p2p-stack/p2p/net/connmgr/connmgr.h"
#include "p2p-stack/p2p/security/noise/transport.h"
#include "p2p-stack/p2p/security/tls/transport.h"
#include "p2p-stack/p2p/transport/quic/transport.h"
#include "p2p-stack/p2p/transport/tcp/tcp.h"
#include "p2p-stack/p2p/transport/websocket/transport.h"

namespace p2p {
namespace {

using config::Config;

// A component a default built, handed to the option that stores it. Should the option refuse,
// the component is closed: nothing else holds it.
template <class T>
base::Result<void> Store(Config& cfg, const std::shared_ptr<T>& component,
                         Option (*store)(std::shared_ptr<T>)) {
  auto stored = store(component)(cfg);
  // A refused component never reaches the record, so the Restore calls in fillDefaults would not
  // find it; it has to be closed here.
  if (!stored) (void)component->Close();
  return stored;
}

// Every transport the stack has; the other web transports join this list once they exist.
Option DefaultTransports() {
  return [](Config& cfg) {
    std::vector<std::any> quic_opts;
    // Read now: an EnableQUICDatagrams after the defaults changes nothing.
    if (cfg.QUICDatagramsEnabled) quic_opts.emplace_back(quic::WithDatagrams(true));
    return ChainOptions({Transport(&tcp::NewTCPTransport),
                         Transport(&quic::NewTransport, std::move(quic_opts)),
                         Transport(&websocket::New)})(cfg);
  };
}

// The transports that take a private-network key: QUIC refuses one.
Option PrivateNetworkTransports() {
  // Nothing here depends on the record, so the chain is built once, unlike DefaultTransports,
  // which has to look at the datagram switch on each application.
  return ChainOptions({Transport(&tcp::NewTCPTransport), Transport(&websocket::New)});
}

Option NewIdentity() {
  return [](Config& cfg) -> base::Result<void> {
    auto keys = crypto::GenerateEd25519Key(crypto::SecureRandom);
    if (!keys) return std::unexpected(keys.error());
    return Identity(keys->priv)(cfg);
  };
}

Option NewPeerstore() {
  return [](Config& cfg) -> base::Result<void> {
    auto ps = pstoremem::NewPeerstore();
    if (!ps) return std::unexpected(ps.error());
    // T is deduced from the component and from the option function, and the two must agree, so the
    // pointer is converted to the interface type before the call.
    return Store(cfg, std::shared_ptr<peerstore::Peerstore>(std::move(*ps)), &Peerstore);
  };
}

Option DefaultResourceManager() {
  return [](Config& cfg) -> base::Result<void> {
    resource_manager::ScalingLimitConfig scaling = resource_manager::DefaultScalingLimits();
    // Must come before AutoScale, which computes the concrete limits from what `scaling` holds at
    // that moment; service limits set afterwards would not reach the manager.
    SetDefaultServiceLimits(scaling);
    const resource_manager::ConcreteLimitConfig limits = scaling.AutoScale();
    // The limiter logs the limits it is given: one line for one manager.
    auto mgr = resource_manager::NewResourceManager(resource_manager::NewFixedLimiter(limits));
    if (!mgr) return std::unexpected(mgr.error());
    return Store(cfg, std::shared_ptr<network::ResourceManager>(*mgr), &ResourceManager);
  };
}

Option DefaultConnectionManager() {
  return [](Config& cfg) -> base::Result<void> {
    // Low and high water marks, in that order: growing past 192 connections leads to trimming back
    // towards 160.
    auto cm = connmgr::NewConnManager(160, 192);
    if (!cm) return std::unexpected(cm.error());
    return Store(cfg, std::shared_ptr<connmgr::ConnManager>(*cm), &ConnectionManager);
  };
}

// A fresh counter each time: a counter holds the dial outcomes of one node.
Option NewCounter(Option (*store)(std::shared_ptr<swarm::BlackHoleSuccessCounter>),
                  const char* name) {
  return [store, name](Config& cfg) -> base::Result<void> {
    // A window of 100 dials with at least 5 successes. After 4 successes and 95 failures the
    // counter is still probing, at 99 results; one more failure fills the window with 4 successes
    // and the state becomes blocked, while 5 successes in 100 count as allowed.
    auto counter = swarm::BlackHoleSuccessCounter::New(100, 5, name);
    if (!counter) return std::unexpected(counter.error());
    return store(*counter)(cfg);
  };
}

// Puts `before` back into `field` and closes what was put there since.
template <class T>
void Restore(std::shared_ptr<T>& field, const std::shared_ptr<T>& before) {
  // The same pointer means the walk left this field alone, so a component the caller supplied is
  // not closed.
  if (field == before) return;
  if (auto built = std::exchange(field, before)) (void)built->Close();
}

// The listen-address entry has to precede both transport entries: its test needs an empty
// Transports, which they fill. On an empty record the eight addresses go in first and the
// transports follow; in the reverse order the node would have transports but no addresses. PSK
// makes the two transport entries exclude each other.
std::vector<DefaultOption> MakeDefaults() {
  return {
      {"listen addresses",
       [](const Config& c) { return c.Transports.empty() && c.ListenAddrs.empty(); },
       ListenAddrStrings({"/ip4/0.0.0.0/tcp/0", "/ip4/0.0.0.0/udp/0/quic-v1",
                          "/ip4/0.0.0.0/udp/0/quic-v1/webtransport",
                          "/ip4/0.0.0.0/udp/0/webrtc-direct", "/ip6/::/tcp/0",
                          "/ip6/::/udp/0/quic-v1", "/ip6/::/udp/0/quic-v1/webtransport",
                          "/ip6/::/udp/0/webrtc-direct"})},
      {"transports", [](const Config& c) { return c.Transports.empty() && c.PSK.empty(); },
       DefaultTransports()},
      {"private-network transports",
       [](const Config& c) { return c.Transports.empty() && !c.PSK.empty(); },
       PrivateNetworkTransports()},
      {"muxer", [](const Config& c) { return c.Muxers.empty(); }, DefaultYamuxMuxer()},
      {"security", [](const Config& c) { return !c.Insecure && c.SecurityTransports.empty(); },
       ChainOptions({Security(tls::kID, TLSSecurity()), Security(noise::kID, NoiseSecurity())})},
      {"identity", [](const Config& c) { return !c.PeerKey; }, NewIdentity()},
      {"peerstore", [](const Config& c) { return !c.Peerstore; }, NewPeerstore()},
      {"relay", [](const Config& c) { return !c.RelayCustom; }, EnableRelay()},
      {"resource manager", [](const Config& c) { return !c.ResourceManager; },
       DefaultResourceManager()},
      {"connection manager", [](const Config& c) { return !c.ConnManager; },
       DefaultConnectionManager()},
      {"metrics registerer",
       [](const Config& c) { return !c.DisableMetrics && !c.MetricsRegisterer; },
       MetricsRegisterer(&base::metrics::DefaultRegisterer())},
      {"UDP black-hole counter",
       [](const Config& c) {
         // The custom flag tells a counter deliberately set to null from one never chosen; testing
         // the pointer alone would turn detection back on for a caller who switched it off.
         return !c.CustomUDPBlackHoleSuccessCounter && !c.UDPBlackHoleSuccessCounter;
       },
       NewCounter(&UDPBlackHoleSuccessCounter, "UDP")},
      {"IPv6 black-hole counter",
       [](const Config& c) {
         return !c.CustomIPv6BlackHoleSuccessCounter && !c.IPv6BlackHoleSuccessCounter;
       },
       NewCounter(&IPv6BlackHoleSuccessCounter, "IPv6")},
  };
}

}  // namespace

const config::SecurityCtor& TLSSecurity() {
  // Allocated once and never deleted, so the reference stays valid even while other static objects
  // are being destroyed.
  static const config::SecurityCtor& ctor = *new config::SecurityCtor(
      [](protocol::ID id, crypto::PrivKeyPtr key, std::vector<upgrader::StreamMuxer> muxers)
          -> base::Result<std::shared_ptr<network::SecureTransport>> {
        auto t = tls::New(std::move(id), std::move(key), muxers);
        if (!t) return std::unexpected(t.error());
        return std::shared_ptr<network::SecureTransport>(*t);
      });
  return ctor;
}

const config::SecurityCtor& NoiseSecurity() {
  static const config::SecurityCtor& ctor = *new config::SecurityCtor(
      [](protocol::ID id, crypto::PrivKeyPtr key, std::vector<upgrader::StreamMuxer> muxers)
          -> base::Result<std::shared_ptr<network::SecureTransport>> {
        // Noise is handed only the muxer IDs, in the order given, whereas TLS receives the muxer
        // entries themselves.
        protocol::IDs ids;
        for (const auto& m : muxers) ids.push_back(m.ID);
        auto t = noise::New(std::move(id), std::move(key), std::move(ids));
        if (!t) return std::unexpected(t.error());
        return std::shared_ptr<network::SecureTransport>(*t);
      });
  return ctor;
}

const Option& DefaultYamuxMuxer() {
  static const Option& opt = *new Option(Muxer(yamux::kID, yamux::DefaultTransport()));
  return opt;
}

const std::vector<DefaultOption>& Defaults() {
  static const std::vector<DefaultOption>& table = *new std::vector<DefaultOption>(MakeDefaults());
  return table;
}

base::Result<void> fillDefaults(Config& cfg, std::span<const DefaultOption> table) {
  // These copies are what Restore compares against, so they must be taken before the first entry
  // runs. Only these three fields are rolled back; other values set before a failure, such as a
  // generated key, stay in the record.
  const auto rcmgr = cfg.ResourceManager;
  const auto cm = cfg.ConnManager;
  const auto ps = cfg.Peerstore;
  for (const DefaultOption& d : table) {
    if (!d.applies(cfg)) continue;
    if (auto r = cfg.Apply({d.option}); !r) {
      // The caller never sees what this walk built: close it rather than leave its tasks running.
      Restore(cfg.ResourceManager, rcmgr);
      Restore(cfg.ConnManager, cm);
      Restore(cfg.Peerstore, ps);
      return r;
    }
  }
  return {};
}

const Option& FillDefaults() {
  // Defaults() is called inside the closure, so the table is made when the option is first
  // applied, not when FillDefaults is called.
  static const Option& opt = *new Option([](Config& cfg) { return fillDefaults(cfg, Defaults()); });
  return opt;
}

base::Result<std::shared_ptr<host::Host>> NewWithoutDefaults(const std::vector<Option>& opts) {
  Config cfg;
  if (auto r = cfg.Apply(opts); !r) return std::unexpected(r.error());
  return cfg.NewNode();
}

base::Result<std::shared_ptr<host::Host>> New(std::vector<Option> opts) {
  // Goes last so that the tests see everything the caller set; an option placed after it could not
  // keep a default away.
  opts.push_back(FillDefaults());
  return NewWithoutDefaults(opts);
}

}  // namespace p2p
