/*
 * Builds node records and graph entries for tests. PlainConfig fills a record whose transport
 * entries are lambdas; they run once the node's graph resolves them and take their dependencies
 * from it. Each transport joins the "transport" group, from which the node's wiring adds it to the
 * swarm. CaptureSwarm works the other way, handing an object of the finished graph back to the
 * test. A dependency that fails to resolve ends the lambda with that same error.
 */
#include "p2p-stack/config/testing/node.h"

#include "p2p-stack/config/defaults.h"

#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/p2p/host/peerstore/pstoremem/peerstore.h"
#include "p2p-stack/p2p/muxer/yamux/transport.h"
#include "p2p-stack/p2p/net/connmgr/connmgr.h"
#include "p2p-stack/p2p/security/noise/transport.h"
#include "p2p-stack/p2p/security/tls/transport.h"
#include "p2p-stack/p2p/transport/quic/transport.h"
#include "p2p-stack/p2p/transport/quicreuse/conn_manager.h"
#include "p2p-stack/p2p/transport/tcp/tcp.h"
#include "p2p-stack/p2p/transport/tcpreuse/conn_mgr.h"

namespace p2p::config::testing {

using TransportPtr = std::shared_ptr<network::Transport>;

graph::Entry TCPTransport() {
  return graph::Provide<TransportPtr>(
      [](graph::Resolver& r) -> base::Result<TransportPtr> {
        auto u = r.Get<std::shared_ptr<network::Upgrader>>();
        if (!u) return std::unexpected(u.error());
        auto rcmgr = r.Get<std::shared_ptr<network::ResourceManager>>();
        if (!rcmgr) return std::unexpected(rcmgr.error());
        // May resolve successfully to a null pointer: that is what the node's wiring provides when
        // ShareTCPListener is off, so only the lookup is checked here, not the pointer.
        auto shared = r.Get<std::shared_ptr<tcpreuse::ConnMgr>>();
        if (!shared) return std::unexpected(shared.error());
        auto t = tcp::NewTCPTransport(*u, *rcmgr, *shared);
        if (!t) return std::unexpected(t.error());
        // Converted to the interface type because the group is collected as TransportPtr; both
        // transports must be provided under that one type.
        return TransportPtr(*t);
      },
      graph::InGroup("transport"));
}

graph::Entry QUICTransport() {
  return graph::Provide<TransportPtr>(
      [](graph::Resolver& r) -> base::Result<TransportPtr> {
        auto key = r.Get<crypto::PrivKeyPtr>();
        if (!key) return std::unexpected(key.error());
        auto manager = r.Get<std::shared_ptr<quicreuse::ConnManager>>();
        if (!manager) return std::unexpected(manager.error());
        // The key goes to the QUIC transport as it stands, empty or not, unlike the upgrader,
        // which gets nullopt for an empty one.
        auto psk = r.Get<network::PSK>();
        if (!psk) return std::unexpected(psk.error());
        auto gater = r.Get<std::shared_ptr<network::ConnectionGater>>();
        if (!gater) return std::unexpected(gater.error());
        auto rcmgr = r.Get<std::shared_ptr<network::ResourceManager>>();
        if (!rcmgr) return std::unexpected(rcmgr.error());
        auto t = quic::NewTransport(*key, *manager, *psk, *gater, *rcmgr);
        if (!t) return std::unexpected(t.error());
        return TransportPtr(*t);
      },
      graph::InGroup("transport"));
}

std::vector<Security> TLSAndNoise() {
  return {{.ID = tls::kID, .Constructor = TLSSecurity()},
          {.ID = noise::kID, .Constructor = NoiseSecurity()}};
}

Config PlainConfig(std::vector<multiaddr::Multiaddr> listen) {
  Config cfg;
  // Two calls give two identities, so a test can build two nodes and connect them. A failure in
  // value() here throws instead of returning an error.
  cfg.PeerKey = crypto::GenerateEd25519Key(crypto::SecureRandom).value().priv;
  cfg.Peerstore = std::shared_ptr<peerstore::Peerstore>(pstoremem::NewPeerstore({}).value());
  cfg.Transports = {TCPTransport(), QUICTransport()};
  cfg.Muxers = {{.ID = yamux::kID, .Muxer = yamux::DefaultTransport()}};
  cfg.SecurityTransports = TLSAndNoise();
  cfg.ResourceManager = std::make_shared<network::NullResourceManager>();
  // Low and high watermark. A resource manager whose limit is under 192 conflicts with the second
  // number.
  cfg.ConnManager = connmgr::NewConnManager(160, 192).value();
  cfg.DisableMetrics = true;
  cfg.ListenAddrs = std::move(listen);
  return cfg;
}

graph::Entry CaptureSwarm(std::shared_ptr<swarm::Swarm>& out) {
  return graph::Invoke([&out](graph::Resolver& r) -> base::Result<void> {
    auto s = r.Get<std::shared_ptr<swarm::Swarm>>();
    if (!s) return std::unexpected(s.error());
    // Shares ownership, so the swarm object lives at least as long as the test holds this pointer,
    // even after the node is closed.
    out = *s;
    return {};
  });
}

}  // namespace p2p::config::testing
