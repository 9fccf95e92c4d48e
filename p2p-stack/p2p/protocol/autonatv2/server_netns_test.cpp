// The server between two namespaces on a public-range subnet (20.0.0.0/24 counts as public; no
// namespace has a route out), with private addresses not allowed: a client's QUIC address is
// dialled back from the server's dialer identity.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/testing/netns.h"
#include "p2p-stack/p2p/host/blank/blank.h"
#include "p2p-stack/p2p/net/swarm/dial_ranker.h"
#include "p2p-stack/p2p/net/swarm/testing/loopback_swarm.h"
#include "p2p-stack/p2p/protocol/autonatv2/server.h"
#include "p2p-stack/p2p/protocol/autonatv2/testing/requester.h"

namespace p2p::autonatv2 {
namespace {

using namespace std::chrono_literals;
using multiaddr::Multiaddr;
using swarm::testing::LoopbackSwarm;
using swarm::testing::NewLoopbackSwarm;

// Sends one dial request across a veth pair and checks that the address is dialled back by the
// server's second identity. A Node builds its swarm and host inside its own namespace, and the
// serving node also gets a dialer swarm and host that open no listener. The server is given both
// hosts of its node, while the requester sits on the client's host and sends from the client's
// namespace. The interfaces need their addresses before a node can listen, and the server and the
// dial-back handler must be in place before the exchange. The result is then read from the answer,
// the dial-back received and the traced event.
struct Node {
  // Made inside the namespace, so that its sockets and threads belong to it.
  base::Result<void> Make(base::testing::NetnsFixture& f, const std::string& ns,
                          const std::string& listen, bool dialer) {
    // Starts as an error, so that a lambda which was not run cannot pass for a node that was made.
    base::Result<void> made = std::unexpected(base::Error("not run"));
    auto run = f.Run(ns, [&] { made = MakeHere(listen, dialer); });
    if (!run) return run;
    return made;
  }

  base::Result<void> MakeHere(const std::string& listen, bool with_dialer) {
    auto s = NewLoopbackSwarm(/*listen=*/false);
    if (!s) return std::unexpected(s.error());
    net = std::move(*s);
    auto addr = Multiaddr::Parse(listen);
    if (!addr) return std::unexpected(addr.error());
    // This is the node's one listener: the swarm was made without its default one, whose loopback
    // address could not be reached from the other namespace.
    if (auto r = net->swarm->Listen(std::span(&*addr, 1)); !r) return r;
    host = blank::NewBlankHost(net->swarm, {[this](blank::config& c) { c.eventBus = net->bus; }});
    if (!host) return std::unexpected(base::Error("no host"));
    if (!with_dialer) return {};
    auto d = NewLoopbackSwarm(false, {swarm::WithDialRanker(swarm::NoDelayDialRanker),
                                      swarm::WithUDPBlackHoleSuccessCounter(nullptr),
                                      swarm::WithIPv6BlackHoleSuccessCounter(nullptr)});
    if (!d) return std::unexpected(d.error());
    dialerNet = std::move(*d);
    dialerHost = blank::NewBlankHost(dialerNet->swarm,
                                     {[this](blank::config& c) { c.eventBus = dialerNet->bus; }});
    if (!dialerHost) return std::unexpected(base::Error("no dialer host"));
    return {};
  }

  // The hosts are declared after the swarms and so are destroyed before them.
  std::unique_ptr<LoopbackSwarm> net, dialerNet;
  std::shared_ptr<blank::BlankHost> host, dialerHost;
};

TEST(AutoNATv2ServerNetnsTest, AClientsPublicQUICAddressIsDialledBack) {
  base::testing::NetnsFixture f;
  auto a = f.AddNamespace("v2s");
  auto b = f.AddNamespace("v2c");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(f.AddVeth(*a, "va", *b, "vb"));
  ASSERT_TRUE(f.AddAddress(*a, "va", "20.0.0.1/24"));
  ASSERT_TRUE(f.AddAddress(*b, "vb", "20.0.0.2/24"));
  ASSERT_TRUE(f.LinkUp(*a, "va"));
  ASSERT_TRUE(f.LinkUp(*b, "vb"));

  Node srv_node, client;
  ASSERT_TRUE(srv_node.Make(f, *a, "/ip4/20.0.0.1/udp/4001/quic-v1", true).has_value());
  ASSERT_TRUE(client.Make(f, *b, "/ip4/20.0.0.2/udp/4001/quic-v1", false).has_value());

  auto tracer = std::make_shared<testing::RecordingTracer>();
  auto srv = server::New(srv_node.host, srv_node.dialerHost,
                         std::make_unique<rateLimiter>(base::RealClock()), base::RealClock(),
                         {.dialDataRequestPolicy = {},
                          .amplificatonAttackPreventionDialWait = 3s,
                          .metricsTracer = tracer,
                          .allowPrivateAddrs = false,
                          .resolver = nullptr,
                          .random = nullptr});
  srv->Start();
  testing::Requester requester(*client.host);
  requester.ServeDialBacks();

  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  const peer::AddrInfo server_info = srv_node.net->Info();
  testing::Requester::Outcome out;
  ASSERT_TRUE(f.Run(*b, [&] {
    // A failed connect is stored as the response, so that the assertion after the run prints its
    // cause.
    if (auto r = client.host->Connect(ctx, server_info); !r) {
      out.response = std::unexpected(r.error());
      return;
    }
    out = requester.Exchange(ctx, srv_node.net->id,
                             {Multiaddr::Parse("/ip4/20.0.0.2/udp/4001/quic-v1").value()}, 21);
  }));
  ASSERT_TRUE(out.response.has_value()) << out.response.error();
  EXPECT_FALSE(out.dataRequest.has_value()) << "dialled at the IP it connects from";
  const pb::DialResponse* resp = GetDialResponse(&*out.response);
  ASSERT_NE(resp, nullptr) << Text(*out.response);
  EXPECT_EQ(resp->status(), pb::DialResponse::OK);
  EXPECT_EQ(resp->dialstatus(), pb::OK);
  // No wait is needed: an OK dial status means that the dial-back has already been received.
  auto seen = requester.dialBacks.TryPop();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->nonce, 21u);
  EXPECT_EQ(seen->from, srv_node.dialerHost->ID());
  // This one waits, because the client can read the answer before the server has reported the
  // event.
  auto e = tracer->events.Pop(ctx);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->DialStatus, pb::OK);
  EXPECT_FALSE(e->Error.has_value());
  srv->Close();
}

}  // namespace
}  // namespace p2p::autonatv2
