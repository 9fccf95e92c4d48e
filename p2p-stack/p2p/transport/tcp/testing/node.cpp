/*
 * Builds the two ends that the TCP transport tests connect. A Node is wired from the bottom up,
 * key first, then TLS, upgrader and transport, each taking what was made before it. A ManualPeer
 * holds a Node of its own, but accepts on a raw socket and calls the upgrader itself, so a test
 * can choose the direction and the delay.
 */
#include "p2p-stack/p2p/transport/tcp/testing/node.h"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "p2p-stack/core/peer/testing/node_key.h"
#include "p2p-stack/p2p/muxer/yamux/transport.h"
#include "p2p-stack/p2p/security/tls/transport.h"

namespace p2p::tcp::testing {

Node::Node(std::vector<Option> opts, std::shared_ptr<tcpreuse::ConnMgr> shared_tcp) {
  auto node_key = peer::testing::NewNodeKey();
  key = node_key.key;
  id = node_key.id;
  const upgrader::StreamMuxer muxer{.ID = yamux::kID, .Muxer = yamux::DefaultTransport()};
  auto security = tls::New(tls::kID, key, {muxer});
  EXPECT_TRUE(security.has_value()) << security.error();
  auto u = upgrader::New({*security}, {muxer}, std::nullopt, nullptr, nullptr);
  EXPECT_TRUE(u.has_value()) << u.error();
  upgrader = *u;
  auto t = NewTCPTransport(upgrader, nullptr, std::move(shared_tcp), std::move(opts));
  EXPECT_TRUE(t.has_value()) << t.error();
  transport = *t;
}

multiaddr::Multiaddr Must(std::string_view text) {
  auto addr = multiaddr::Multiaddr::Parse(text);
  EXPECT_TRUE(addr.has_value()) << text << ": " << addr.error();
  // EXPECT records the failure without ending the test, so the caller goes on with an empty
  // address.
  return addr.value_or(multiaddr::Multiaddr());
}

ManualPeer::ManualPeer(network::Direction dir, base::Duration delay, peer::ID expected)
    : raw(*network::ListenTcp(*base::Endpoint::FromIP("127.0.0.1", 0))),
      upgraded(std::unexpected(base::Error("not upgraded"))) {
  // Started last, once the members it uses are ready; being declared last, it's also destroyed
  // first, before them.
  task = std::make_unique<base::Task>([this, dir, delay, expected](const base::Context& ctx) {
    auto conn = raw->Accept();
    // A failed Accept leaves `upgraded` at its initial error.
    if (!conn) return;
    std::this_thread::sleep_for(delay);
    upgraded = node.upgrader->Upgrade(ctx, *node.transport, *conn, dir, expected,
                                      network::NullScope::Get());
  });
}

multiaddr::Multiaddr ManualPeer::Addr() const {
  return Must(fmt::format("/ip4/127.0.0.1/tcp/{}", raw->LocalEndpoint().Port()));
}

}  // namespace p2p::tcp::testing
