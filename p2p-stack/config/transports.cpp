/*
 * Turns a node's configuration into the graph entries that build its secure channels, upgrader,
 * shared TCP and QUIC listeners and transports. addTransports only lists the entries; their
 * lambdas run later, pull what they need from the resolver by type, name or group, and return the
 * first error they meet. Secure channels are built into an unordered group, put into configured
 * order and handed to the upgrader, which the transports use in turn. The two QUIC keys are
 * derived from the identity key and feed the QUIC connection manager. Finally, invoked entries add
 * the finished transports, and the relay client if enabled, to the node.
 */
#include <array>
#include <set>

#include "p2p-stack/config/config.h"
#include "p2p-stack/config/log.h"
#include "p2p-stack/core/sec/insecure/insecure.h"
#include "p2p-stack/multiaddr/protocol.h"
#include "p2p-stack/p2p/net/reuseport/reuseport.h"
#include "p2p-stack/p2p/protocol/circuitv2/client/client.h"
#include "p2p-stack/p2p/transport/quicreuse/conn_manager.h"
#include "p2p-stack/p2p/transport/quicreuse/quic_multiaddr.h"
#include "p2p-stack/p2p/transport/quicreuse/reuse.h"
#include "p2p-stack/p2p/transport/tcpreuse/conn_mgr.h"
#include "quic/hkdf.h"

namespace p2p::config {
namespace {

// HKDF labels of the two QUIC keys; changing one changes every node's derived key.
constexpr std::string_view kStatelessResetKeyInfo = "zerla-agent stateless reset key";
constexpr std::string_view kTokenGeneratorKeyInfo = "zerla-agent token protector key";
// Guards the labels against accidental edits, but by length only: swapping one letter for another
// still compiles and still changes the derived keys.
static_assert(kStatelessResetKeyInfo.size() == 31 && kTokenGeneratorKeyInfo.size() == 31);

// The two keys share one type, so the graph tells them apart by name.
constexpr const char* kStatelessResetKeyName = "quic_stateless_reset_key";
constexpr const char* kTokenKeyName = "quic_token_key";

using SecureTransports = std::vector<std::shared_ptr<network::SecureTransport>>;
using TransportPtr = std::shared_ptr<network::Transport>;

// Runs HKDF-SHA256 over the raw private key with the label as info. The label is what separates
// the results: one identity key with two labels gives two unrelated 32-byte keys, and the same
// pair gives the same key after a restart.
base::Result<std::array<uint8_t, 32>> deriveKey(const crypto::PrivKey& key, std::string_view info) {
  auto raw = key.Raw();
  if (!raw) return std::unexpected(raw.error());
  std::array<uint8_t, 32> out{};
  ::quic::Hkdf(::quic::Hash::kSHA256, *raw, {},
               base::ByteSpan(reinterpret_cast<const uint8_t*>(info.data()), info.size()), out);
  return out;
}

// Keys "udp4_192.0.2.1:4001" of the swarm's QUIC listeners; nullopt when one cannot be read.
std::optional<std::set<std::string>> quicListenKeys(const swarm::Swarm& sw) {
  std::set<std::string> keys;
  for (const multiaddr::Multiaddr& addr : sw.ListenAddresses()) {
    if (!addr.ValueForProtocol(multiaddr::kQuicV1)) continue;
    auto udp = quicreuse::FromQuicMultiaddr(addr);
    // One unreadable address discards the whole set, and the caller then opens a socket of its own
    // instead of relying on a partial list.
    if (!udp) return std::nullopt;
    const base::Endpoint& ep = udp->first;
    // The text must match what the listen function builds from its network name and endpoint.
    // Being a set, it holds one entry for several addresses on the same UDP endpoint.
    keys.insert(fmt::format("{}_{}", ep.Family() == AF_INET6 ? "udp6" : "udp4", ep.String()));
  }
  return keys;
}

}  // namespace

// Restores the configured order, since the graph group promises none. The order matters because it
// is the order in which the upgrader receives the secure channels.
base::Result<std::vector<std::shared_ptr<network::SecureTransport>>> orderSecurity(
    const std::vector<Security>& configured,
    const std::vector<std::shared_ptr<network::SecureTransport>>& unordered) {
  // Catches a group that lost or gained a transport: two configured entries and a group of one is
  // an error, not a shorter list.
  if (unordered.size() != configured.size()) {
    return std::unexpected(base::Error("inconsistent length for security transports"));
  }
  SecureTransports ordered;
  // The outer loop runs over the configuration, so it sets the order. With TLS then Noise
  // configured and the group holding Noise then TLS, the first pass appends TLS and the second
  // Noise.
  for (const Security& sec : configured) {
    for (const auto& t : unordered) {
      if (t->ID() == sec.ID) ordered.push_back(t);
    }
  }
  return ordered;
}

base::Result<::quic::StatelessResetKey> PrivKeyToStatelessResetKey(const crypto::PrivKey& key) {
  return deriveKey(key, kStatelessResetKeyInfo);
}

base::Result<::quic::handshake::TokenProtectorKey> PrivKeyToTokenGeneratorKey(
    const crypto::PrivKey& key) {
  return deriveKey(key, kTokenGeneratorKeyInfo);
}

// Nothing is constructed here and no path in this method fails; errors come out when the graph
// runs the lambdas. Lambdas that need configuration values capture copies of them, so they do not
// depend on this object later.
base::Result<std::vector<graph::Entry>> Config::addTransports() {
  std::vector<graph::Entry> out;
  out.push_back(graph::WithLogger(graphLogger()));
  out.push_back(graph::Provide<std::shared_ptr<network::Upgrader>>(
      [](graph::Resolver& r) -> base::Result<std::shared_ptr<network::Upgrader>> {
        // Filled by exactly one of the two branches on Insecure below, so the upgrader need not
        // know whether the node uses plaintext.
        auto security = r.Get<SecureTransports>("security");
        if (!security) return std::unexpected(security.error());
        auto muxers = r.Get<std::vector<upgrader::StreamMuxer>>();
        if (!muxers) return std::unexpected(muxers.error());
        auto psk = r.Get<network::PSK>();
        if (!psk) return std::unexpected(psk.error());
        auto rcmgr = r.Get<std::shared_ptr<network::ResourceManager>>();
        if (!rcmgr) return std::unexpected(rcmgr.error());
        auto gater = r.Get<std::shared_ptr<network::ConnectionGater>>();
        if (!gater) return std::unexpected(gater.error());
        // An empty key means no private network and is passed as nullopt, so the upgrader does not
        // take a zero-length key for a real one.
        auto u = upgrader::New(*security, *muxers,
                               psk->empty() ? std::nullopt : std::optional(*psk), *rcmgr, *gater);
        if (!u) return std::unexpected(u.error());
        return std::shared_ptr<network::Upgrader>(*u);
      }));
  out.push_back(graph::Supply(Muxers));
  out.push_back(graph::Supply(ConnectionGater));
  out.push_back(graph::Supply(PSK));
  out.push_back(graph::Supply(ResourceManager));
  out.push_back(graph::Provide<std::shared_ptr<tcpreuse::ConnMgr>>(
      [share = ShareTCPListener](
          graph::Resolver& r) -> base::Result<std::shared_ptr<tcpreuse::ConnMgr>> {
        // A null manager is a successful result: the TCP transport can still resolve this type and
        // learns from the null that it has no shared listener.
        if (!share) return std::shared_ptr<tcpreuse::ConnMgr>();
        auto gater = r.Get<std::shared_ptr<network::ConnectionGater>>();
        if (!gater) return std::unexpected(gater.error());
        auto rcmgr = r.Get<std::shared_ptr<network::ResourceManager>>();
        if (!rcmgr) return std::unexpected(rcmgr.error());
        std::shared_ptr<network::ResourceManager> limits = *rcmgr;
        // The shared listener gets a manager that allows everything when none is configured, so it
        // is never handed a null one.
        if (!limits) limits = std::make_shared<network::NullResourceManager>();
        return tcpreuse::NewConnMgr(reuseport::ReuseportIsAvailable(), *gater, limits);
      }));
  // Lets a component that needs a plain UDP socket share the port of a QUIC listener, where a
  // second bind to the same endpoint would otherwise collide.
  out.push_back(
      graph::Provide<UDPListenFunc>([](graph::Resolver& r) -> base::Result<UDPListenFunc> {
        auto quic = r.Get<std::shared_ptr<quicreuse::ConnManager>>();
        if (!quic) return std::unexpected(quic.error());
        auto sw = r.Get<std::shared_ptr<swarm::Swarm>>();
        if (!sw) return std::unexpected(sw.error());
        // The swarm outlives its transports, and with them this function.
        std::weak_ptr<swarm::Swarm> weak_swarm = *sw;
        std::shared_ptr<quicreuse::ConnManager> manager = *quic;
        return UDPListenFunc{
            .Listen = [weak_swarm, manager](std::string_view network, const base::Endpoint& laddr)
                -> base::Result<std::shared_ptr<::quic::PacketConn>> {
              // Looked up on each call, so listeners opened after the graph was built count too. A
              // swarm that is already gone gives no keys and leads to a separate socket.
              auto s = weak_swarm.lock();
              auto keys = s ? quicListenKeys(*s) : std::nullopt;
              if (keys && keys->contains(fmt::format("{}_{}", network, laddr.String()))) {
                return manager->SharedNonQUICPacketConn(network, laddr);
              }
              return quicreuse::defaultListenUDP(network, laddr);
            }};
      }));
  for (const graph::Entry& e : Transports) out.push_back(e);

  // Both branches provide the same type under the name "security"; providing both at once would
  // leave two sources for one dependency.
  if (Insecure) {
    out.push_back(graph::Provide<SecureTransports>(
        [](graph::Resolver& r) -> base::Result<SecureTransports> {
          auto id = r.Get<peer::ID>();
          if (!id) return std::unexpected(id.error());
          auto key = r.Get<crypto::PrivKeyPtr>();
          if (!key) return std::unexpected(key.error());
          return SecureTransports{insecure::NewWithIdentity(insecure::kID, *id, *key)};
        },
        graph::Named("security")));
  } else {
    for (const Security& sec : SecurityTransports) {
      // The ID is part of the name so that several protocol IDs, which share one type, stay apart
      // in the graph.
      const std::string name = "security_" + sec.ID;
      out.push_back(graph::Supply<protocol::ID>(sec.ID, graph::Named(name)));
      out.push_back(graph::Provide<std::shared_ptr<network::SecureTransport>>(
          [name, ctor = sec.Constructor](
              graph::Resolver& r) -> base::Result<std::shared_ptr<network::SecureTransport>> {
            auto id = r.Get<protocol::ID>(name);
            if (!id) return std::unexpected(id.error());
            auto key = r.Get<crypto::PrivKeyPtr>();
            if (!key) return std::unexpected(key.error());
            auto muxers = r.Get<std::vector<upgrader::StreamMuxer>>();
            if (!muxers) return std::unexpected(muxers.error());
            return ctor(*id, *key, *muxers);
          },
          graph::InGroup("security_unordered")));
    }
    out.push_back(graph::Provide<SecureTransports>(
        [configured = SecurityTransports](graph::Resolver& r) -> base::Result<SecureTransports> {
          auto unordered = r.Group<std::shared_ptr<network::SecureTransport>>("security_unordered");
          if (!unordered) return std::unexpected(unordered.error());
          return orderSecurity(configured, *unordered);
        },
        graph::Named("security")));
  }

  // Both keys are provided even when QUICReuse replaces the default manager, so replacement
  // entries can ask for them by these names.
  out.push_back(graph::Provide<::quic::StatelessResetKey>(
      [](graph::Resolver& r) -> base::Result<::quic::StatelessResetKey> {
        auto key = r.Get<crypto::PrivKeyPtr>();
        if (!key) return std::unexpected(key.error());
        return PrivKeyToStatelessResetKey(**key);
      },
      graph::Named(kStatelessResetKeyName)));
  out.push_back(graph::Provide<::quic::handshake::TokenProtectorKey>(
      [](graph::Resolver& r) -> base::Result<::quic::handshake::TokenProtectorKey> {
        auto key = r.Get<crypto::PrivKeyPtr>();
        if (!key) return std::unexpected(key.error());
        return PrivKeyToTokenGeneratorKey(**key);
      },
      graph::Named(kTokenKeyName)));
  // Custom entries replace the default provider together with its stop hook. They must therefore
  // provide a connection manager themselves, since the UDP listen function resolves one, and see
  // to its closing.
  if (!QUICReuse.empty()) {
    for (const graph::Entry& e : QUICReuse) out.push_back(e);
  } else {
    out.push_back(graph::Provide<std::shared_ptr<quicreuse::ConnManager>>(
        [metrics = !DisableMetrics, registerer = MetricsRegisterer](
            graph::Resolver& r) -> base::Result<std::shared_ptr<quicreuse::ConnManager>> {
          auto srk = r.Get<::quic::StatelessResetKey>(kStatelessResetKeyName);
          if (!srk) return std::unexpected(srk.error());
          auto tok = r.Get<::quic::handshake::TokenProtectorKey>(kTokenKeyName);
          if (!tok) return std::unexpected(tok.error());
          std::vector<quicreuse::Option> opts;
          if (metrics) opts.push_back(quicreuse::EnableMetrics(registerer));
          auto m = quicreuse::NewConnManager(*srk, *tok, std::move(opts));
          if (!m) return m;
          std::shared_ptr<quicreuse::ConnManager> manager = *m;
          // The hook holds its own reference, so the manager still exists when the node stops,
          // whoever else has let go of it.
          r.lifecycle().Append({.OnStart = {}, .OnStop = [manager]() -> base::Result<void> {
                                  return manager->Close();
                                }});
          return manager;
        }));
  }
  // Transports are added from outside the swarm's own construction. A transport may depend on the
  // UDP listen function, which itself needs the swarm, so a swarm that asked for its transports
  // while being built would form a cycle.
  out.push_back(graph::Invoke([](graph::Resolver& r) -> base::Result<void> {
    auto sw = r.Get<std::shared_ptr<swarm::Swarm>>();
    if (!sw) return std::unexpected(sw.error());
    auto transports = r.Group<TransportPtr>("transport");
    if (!transports) return std::unexpected(transports.error());
    for (const TransportPtr& t : *transports) {
      // The first refusal ends the loop and becomes the error of this entry; transports added
      // before it stay in the swarm.
      if (auto added = (*sw)->AddTransport(t); !added) return added;
    }
    return {};
  }));
  if (Relay) {
    // The relay client is added through the host, not through the "transport" group, because it
    // needs the finished host as well as the upgrader.
    out.push_back(graph::Invoke([](graph::Resolver& r) -> base::Result<void> {
      auto h = r.Get<std::shared_ptr<host::Host>>();
      if (!h) return std::unexpected(h.error());
      auto u = r.Get<std::shared_ptr<network::Upgrader>>();
      if (!u) return std::unexpected(u.error());
      auto c = client::AddTransport(*h, *u);
      if (!c) return std::unexpected(c.error());
      return {};
    }));
  }
  return out;
}

}  // namespace p2p::config
