#include "p2p-stack/config/defaults.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/process_counts.h"
#include "p2p-stack/log/testing/log_capture.h"
#include "p2p-stack/multiaddr/protocol.h"
#include "p2p-stack/p2p/host/resource-manager/rcmgr.h"
#include "p2p-stack/p2p/muxer/yamux/transport.h"
#include "p2p-stack/p2p/net/connmgr/connmgr.h"
#include "p2p-stack/p2p/transport/quic/transport.h"
#include "p2p-stack/p2p/transport/tcp/tcp.h"

namespace p2p {
namespace {

using config::Config;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr base::Duration kWatchdog = base::seconds(20);

std::vector<std::string> Texts(const std::vector<multiaddr::Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}

// How many transports the record's graph entries provide, and how many options they supply.
struct TransportCount {
  int transports = 0;
  int options = 0;
};
TransportCount CountTransports(const Config& cfg) {
  TransportCount n;
  for (const graph::Entry& e : cfg.Transports) {
    if (e.target.group == "transport") ++n.transports;
    if (e.target.group.starts_with("transportopt_")) ++n.options;
  }
  return n;
}

// What the defaults built ends with the record: nothing else closes it.
void CloseComponents(const Config& cfg) {
  if (cfg.ResourceManager) (void)cfg.ResourceManager->Close();
  if (cfg.ConnManager) (void)cfg.ConnManager->Close();
  if (cfg.Peerstore) (void)cfg.Peerstore->Close();
}

// The node's listen addresses but the relay client's "/p2p-circuit", which every node with the
// default relay choice has.
std::vector<multiaddr::Multiaddr> IPListenAddrs(host::Host& h) {
  std::vector<multiaddr::Multiaddr> out;
  for (const auto& a : h.Network()->ListenAddresses()) {
    if (!a.ValueForProtocol(multiaddr::kP2PCircuit)) out.push_back(a);
  }
  return out;
}

// The state after `successes` successful and then `failures` failed dials.
swarm::BlackHoleState After(swarm::BlackHoleSuccessCounter& c, int successes, int failures) {
  for (int i = 0; i < successes; ++i) c.RecordResult(true);
  for (int i = 0; i < failures; ++i) c.RecordResult(false);
  return c.State();
}

TEST(FillDefaultsTest, AnEmptyRecordGetsEveryDefault) {
  log::testing::LogCapture logs;
  Config cfg;
  ASSERT_TRUE(cfg.Apply({FillDefaults()}).has_value());

  EXPECT_THAT(
      Texts(cfg.ListenAddrs),
      ElementsAre("/ip4/0.0.0.0/tcp/0", "/ip4/0.0.0.0/udp/0/quic-v1",
                  "/ip4/0.0.0.0/udp/0/quic-v1/webtransport", "/ip4/0.0.0.0/udp/0/webrtc-direct",
                  "/ip6/::/tcp/0", "/ip6/::/udp/0/quic-v1", "/ip6/::/udp/0/quic-v1/webtransport",
                  "/ip6/::/udp/0/webrtc-direct"));
  // TCP, QUIC and WebSocket; QUIC without the datagram switch. None of the listen addresses
  // above is a WebSocket one: a node only dials with it.
  EXPECT_EQ(CountTransports(cfg).transports, 3);
  EXPECT_EQ(CountTransports(cfg).options, 0);
  ASSERT_EQ(cfg.Muxers.size(), 1u);
  EXPECT_EQ(cfg.Muxers[0].ID, "/yamux/1.0.0");
  EXPECT_EQ(cfg.Muxers[0].Muxer, yamux::DefaultTransport());
  ASSERT_EQ(cfg.SecurityTransports.size(), 2u);
  EXPECT_EQ(cfg.SecurityTransports[0].ID, "/tls/1.0.0");
  EXPECT_EQ(cfg.SecurityTransports[1].ID, "/noise");
  ASSERT_NE(cfg.PeerKey, nullptr);
  EXPECT_EQ(cfg.PeerKey->Type(), crypto::KeyType::Ed25519);
  EXPECT_NE(cfg.Peerstore, nullptr);
  EXPECT_TRUE(cfg.Relay && cfg.RelayCustom);
  EXPECT_EQ(cfg.MetricsRegisterer, &base::metrics::DefaultRegisterer());

  auto* cm = dynamic_cast<connmgr::BasicConnMgr*>(cfg.ConnManager.get());
  ASSERT_NE(cm, nullptr);
  EXPECT_EQ(cm->GetInfo().LowWater, 160);
  EXPECT_EQ(cm->GetInfo().HighWater, 192);

  // The machine-scaled limits with the service limits; the per-peer rows do not scale.
  auto* rm = dynamic_cast<resource_manager::resourceManager*>(cfg.ResourceManager.get());
  ASSERT_NE(rm, nullptr);
  EXPECT_EQ(rm->limits().GetProtocolPeerLimits("/ipfs/id/1.0.0")->GetMemoryLimit(), 8'590'458'880);
  EXPECT_EQ(rm->limits()
                .GetServicePeerLimits("libp2p.ping")
                ->GetStreamLimit(network::Direction::DirOutbound),
            3);
  EXPECT_GE(rm->limits().GetServiceLimits("libp2p.relay/v2")->GetStreamTotalLimit(), 256);
  // {100, 5}: a window of 100 dials, of which 5 must succeed.
  ASSERT_NE(cfg.UDPBlackHoleSuccessCounter, nullptr);
  ASSERT_NE(cfg.IPv6BlackHoleSuccessCounter, nullptr);
  EXPECT_EQ(cfg.UDPBlackHoleSuccessCounter->info().name, "UDP");
  EXPECT_EQ(cfg.IPv6BlackHoleSuccessCounter->info().name, "IPv6");
  EXPECT_EQ(After(*cfg.UDPBlackHoleSuccessCounter, 4, 95), swarm::BlackHoleState::Probing);
  EXPECT_EQ(After(*cfg.UDPBlackHoleSuccessCounter, 0, 1), swarm::BlackHoleState::Blocked);
  EXPECT_EQ(After(*cfg.IPv6BlackHoleSuccessCounter, 5, 95), swarm::BlackHoleState::Allowed);

  std::vector<log::Entry> limiter_lines;
  for (const log::Entry& e : logs.Entries()) {
    if (e.message == "initializing new limiter with config") limiter_lines.push_back(e);
  }
  // One manager, one line: the fixed limiter's.
  ASSERT_EQ(limiter_lines.size(), 1u);
  for (const log::Entry& line : limiter_lines) {
    EXPECT_EQ(line.component, "rcmgr");
    EXPECT_EQ(line.level, log::Level::kDebug);
    ASSERT_EQ(line.fields.size(), 1u);
    EXPECT_EQ(line.fields[0].first, "limits");
    EXPECT_THAT(line.fields[0].second, HasSubstr("\"/ipfs/id/push/1.0.0\""));
  }

  // Every application builds its own components.
  Config other;
  ASSERT_TRUE(other.Apply({FillDefaults()}).has_value());
  EXPECT_NE(other.PeerKey, cfg.PeerKey);
  EXPECT_NE(other.Peerstore, cfg.Peerstore);
  EXPECT_NE(other.ResourceManager, cfg.ResourceManager);
  EXPECT_NE(other.ConnManager, cfg.ConnManager);
  EXPECT_NE(other.UDPBlackHoleSuccessCounter, cfg.UDPBlackHoleSuccessCounter);
  CloseComponents(cfg);
  CloseComponents(other);
}

// Each test is read on the record as the earlier options and defaults left it.
TEST(FillDefaultsTest, WhatTheCallerSetKeepsItsDefaultAway) {
  auto given_rm = std::make_shared<network::NullResourceManager>();
  struct Case {
    const char* name;
    std::vector<Option> before;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"listen addresses, no transports",
       {ListenAddrStrings({"/ip4/127.0.0.1/tcp/0"})},
       [](const Config& c) {
         EXPECT_THAT(Texts(c.ListenAddrs), ElementsAre("/ip4/127.0.0.1/tcp/0"));
         EXPECT_EQ(CountTransports(c).transports, 3);
       }},
      {"own transports, datagrams on",
       {Transport(&tcp::NewTCPTransport), Transport(&quic::NewTransport), EnableQUICDatagrams()},
       [](const Config& c) {
         EXPECT_TRUE(c.ListenAddrs.empty()) << "a node with own transports only dials";
         EXPECT_EQ(CountTransports(c).transports, 2);
         EXPECT_EQ(CountTransports(c).options, 0) << "the switch reaches only the default QUIC";
       }},
      {"a private network",
       {[](Config& c) -> base::Result<void> {
         c.PSK = base::Bytes(32, 7);
         return {};
       }},
       [](const Config& c) {
         EXPECT_EQ(c.ListenAddrs.size(), 8u);
         EXPECT_EQ(CountTransports(c).transports, 2) << "TCP and WebSocket";
       }},
      {"datagrams before the defaults",
       {EnableQUICDatagrams()},
       [](const Config& c) {
         EXPECT_EQ(CountTransports(c).transports, 3);
         EXPECT_EQ(CountTransports(c).options, 1) << "WithDatagrams(true) for QUIC";
       }},
      {"insecure",
       {[](Config& c) -> base::Result<void> {
         c.Insecure = true;
         return {};
       }},
       [](const Config& c) { EXPECT_TRUE(c.SecurityTransports.empty()); }},
      {"own relay choice",
       {[](Config& c) -> base::Result<void> {
         c.RelayCustom = true;
         return {};
       }},
       [](const Config& c) { EXPECT_FALSE(c.Relay); }},
      {"own resource manager",
       {ResourceManager(given_rm)},
       [given_rm](const Config& c) { EXPECT_EQ(c.ResourceManager, given_rm); }},
      {"metrics off",
       {[](Config& c) -> base::Result<void> {
         c.DisableMetrics = true;
         return {};
       }},
       [](const Config& c) { EXPECT_EQ(c.MetricsRegisterer, nullptr); }},
      {"no UDP counter chosen",
       {UDPBlackHoleSuccessCounter(nullptr)},
       [](const Config& c) {
         EXPECT_EQ(c.UDPBlackHoleSuccessCounter, nullptr) << "detection stays off";
         ASSERT_NE(c.IPv6BlackHoleSuccessCounter, nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    ASSERT_TRUE(cfg.Apply(c.before).has_value());
    ASSERT_TRUE(cfg.Apply({FillDefaults()}).has_value());
    c.check(cfg);
    CloseComponents(cfg);
  }
}

// The refusal comes before the defaults: no component, socket or task is made.
TEST(NewWithoutDefaultsTest, ABadListenTextBuildsNothing) {
  const base::testing::ProcessCounts before = base::testing::ProcessCounts::Now();
  auto node = NewWithoutDefaults(
      {ListenAddrStrings({"/ip4/127.0.0.1/tcp/0", "/ip4/1.2.3/tcp/0"}), FillDefaults()});
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().Message(),
            multiaddr::Multiaddr::Parse("/ip4/1.2.3/tcp/0").error().Message());
  // At most as many: a task of an earlier test may still be ending, never one more.
  const base::testing::ProcessCounts after = base::testing::ProcessCounts::Now();
  EXPECT_LE(after.fds, before.fds);
  EXPECT_LE(after.threads, before.threads);
}

// A default failing after the peerstore, resource manager and connection manager were built
// closes those three, whose tasks end, and leaves what the caller gave alone.
TEST(FillDefaultsTest, ALaterFailureClosesWhatTheWalkBuilt) {
  std::vector<DefaultOption> table = Defaults();
  // Held here as well, so that only a Close ends their tasks, not the last reference.
  std::shared_ptr<network::ResourceManager> built_rm;
  std::shared_ptr<connmgr::ConnManager> built_cm;
  std::shared_ptr<peerstore::Peerstore> built_ps;
  table.push_back({"record what was built", [](const Config&) { return true; },
                   [&](Config& c) -> base::Result<void> {
                     built_rm = c.ResourceManager;
                     built_cm = c.ConnManager;
                     built_ps = c.Peerstore;
                     return {};
                   }});
  table.push_back(
      {"failing", [](const Config&) { return true; },
       [](Config&) -> base::Result<void> { return std::unexpected(base::Error("boom")); }});

  {  // Process-wide tasks that the first node starts stay; they must not count below.
    Config warm;
    ASSERT_TRUE(warm.Apply({FillDefaults()}).has_value());
    CloseComponents(warm);
  }
  // With nothing given, the walk builds all three; a connection manager the caller gave stays.
  for (const bool own_cm : {false, true}) {
    SCOPED_TRACE(own_cm ? "own connection manager" : "nothing given");
    const base::testing::ProcessCounts before = base::testing::ProcessCounts::Now();
    Config cfg;
    std::shared_ptr<connmgr::ConnManager> given_cm;
    if (own_cm) given_cm = connmgr::NewConnManager(1, 2).value();
    cfg.ConnManager = given_cm;
    auto r = fillDefaults(cfg, table);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "boom");
    ASSERT_TRUE(built_rm && built_cm && built_ps);
    EXPECT_EQ(cfg.ResourceManager, nullptr);
    EXPECT_EQ(cfg.Peerstore, nullptr);
    EXPECT_EQ(cfg.ConnManager, given_cm);
    EXPECT_NE(cfg.PeerKey, nullptr) << "values without tasks stay";
    if (given_cm) (void)given_cm->Close();
    // The collectors and the trimmer of the walk have ended; a joined thread may still be
    // leaving the kernel's task list for a moment, which the grace covers.
    EXPECT_TRUE(base::testing::NoSocketOrThreadLeft(before));
  }
}

// Nodes over the whole default set, on loopback.
TEST(NewTest, NodesListenOnlyWhereAskedAndPrivateNetworksGetTCP) {
  auto listener = New({ListenAddrStrings({"/ip4/127.0.0.1/tcp/0"})});
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  const auto addrs = IPListenAddrs(**listener);
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_TRUE(addrs[0].ValueForProtocol(multiaddr::kTcp));

  // Own transports and no addresses: a dial-only node.
  auto dialer = New({Transport(&tcp::NewTCPTransport)});
  ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
  EXPECT_TRUE(IPListenAddrs(**dialer).empty());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWatchdog);
  auto connected = (*dialer)->Connect(ctx, {.ID = (*listener)->ID(), .Addrs = addrs});
  EXPECT_TRUE(connected.has_value()) << connected.error().Message();

  // With a key, the QUIC address has no transport to listen with.
  auto private_node =
      New({[](Config& c) -> base::Result<void> {
             c.PSK = base::Bytes(32, 7);
             return {};
           },
           ListenAddrStrings({"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1"})});
  ASSERT_TRUE(private_node.has_value()) << private_node.error().Message();
  const auto private_addrs = IPListenAddrs(**private_node);
  ASSERT_EQ(private_addrs.size(), 1u);
  EXPECT_TRUE(private_addrs[0].ValueForProtocol(multiaddr::kTcp));

  EXPECT_TRUE((*private_node)->Close().has_value());
  EXPECT_TRUE((*dialer)->Close().has_value());
  EXPECT_TRUE((*listener)->Close().has_value());
}

// Every node dials WebSocket, and one listens on it only when asked; with a shared TCP listener
// its TCP and WebSocket addresses are one port.
TEST(NewTest, DefaultNodesDialWebsocketListenersSharingTheTcpPort) {
  auto listener = New({[](Config& c) -> base::Result<void> {
                         c.ShareTCPListener = true;
                         return {};
                       },
                       ListenAddrStrings({"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/tcp/0/ws"})});
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  const auto addrs = IPListenAddrs(**listener);
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_EQ(addrs[0].ValueForProtocol(multiaddr::kTcp).value_or("a"),
            addrs[1].ValueForProtocol(multiaddr::kTcp).value_or("b"));
  const auto ws = std::ranges::find_if(
      addrs, [](const multiaddr::Multiaddr& a) { return a.HasProtocol(multiaddr::kWs); });
  ASSERT_NE(ws, addrs.end());

  auto dialer = New({});
  ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
  EXPECT_TRUE(std::ranges::none_of(IPListenAddrs(**dialer), [](const multiaddr::Multiaddr& a) {
    return a.HasProtocol(multiaddr::kWs) || a.HasProtocol(multiaddr::kWss);
  })) << "the defaults listen on no WebSocket address";
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWatchdog);
  auto connected = (*dialer)->Connect(ctx, {.ID = (*listener)->ID(), .Addrs = {*ws}});
  ASSERT_TRUE(connected.has_value()) << connected.error().Message();
  auto conns = (*dialer)->Network()->ConnsToPeer((*listener)->ID());
  ASSERT_FALSE(conns.empty());
  EXPECT_EQ(conns[0]->ConnState().Transport, "websocket");
  EXPECT_TRUE(conns[0]->RemoteMultiaddr().HasProtocol(multiaddr::kWs))
      << conns[0]->RemoteMultiaddr();
  EXPECT_TRUE((*dialer)->Close().has_value());
  EXPECT_TRUE((*listener)->Close().has_value());
}

// The QUIC entry reads the switch when the defaults are applied, not later.
TEST(NewTest, DatagramSwitchCountsOnlyBeforeTheDefaults) {
  struct Case {
    const char* name;
    bool before;
    int max_datagram_size;
  };
  const Case cases[] = {{"before FillDefaults", true, 1280}, {"after FillDefaults", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto options = [&] {
      std::vector<Option> opts = {ListenAddrStrings({"/ip4/127.0.0.1/udp/0/quic-v1"})};
      if (c.before) opts.push_back(EnableQUICDatagrams());
      opts.push_back(FillDefaults());
      if (!c.before) opts.push_back(EnableQUICDatagrams());
      return opts;
    };
    auto listener = NewWithoutDefaults(options());
    ASSERT_TRUE(listener.has_value()) << listener.error().Message();
    auto dialer = NewWithoutDefaults(options());
    ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWatchdog);
    auto connected =
        (*dialer)->Connect(ctx, {.ID = (*listener)->ID(), .Addrs = IPListenAddrs(**listener)});
    ASSERT_TRUE(connected.has_value()) << connected.error().Message();
    auto conns = (*dialer)->Network()->ConnsToPeer((*listener)->ID());
    ASSERT_FALSE(conns.empty());
    auto dg = network::AsDatagramCapable(conns[0]);
    ASSERT_NE(dg, nullptr);
    EXPECT_EQ(dg->MaxDatagramSize(), c.max_datagram_size);
    EXPECT_TRUE((*dialer)->Close().has_value());
    EXPECT_TRUE((*listener)->Close().has_value());
  }
}

}  // namespace
}  // namespace p2p
