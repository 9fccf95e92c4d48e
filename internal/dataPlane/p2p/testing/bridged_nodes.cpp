/*
 * Builds an Ethernet segment out of network namespaces and puts peer-to-peer nodes on it. Make
 * lays out the bridge and one namespace per node, NewNode starts a host inside one of them, and
 * the test fixture does both in SetUp. A failing step ends Make with its error, and the partly
 * built segment goes with its owner.
 */
#include "internal/dataPlane/p2p/testing/bridged_nodes.h"

#include <unistd.h>

#include <fmt/format.h>

#include "internal/dataPlane/p2p/testing/netns_node.h"

namespace zerla::p2p::testing {

base::Result<std::unique_ptr<BridgedNodes>> BridgedNodes::Make(int count) {
  std::unique_ptr<BridgedNodes> lan(new BridgedNodes());
  auto& netns = lan->netns_;
  auto bridge_ns = netns.AddNamespace("lan");
  if (!bridge_ns) return std::unexpected(bridge_ns.error());
  if (auto r = netns.AddBridge(*bridge_ns, "br0"); !r) return std::unexpected(r.error());
  if (auto r = netns.LinkUp(*bridge_ns, "br0"); !r) return std::unexpected(r.error());
  for (int i = 0; i < count; ++i) {
    auto ns = netns.AddNamespace(fmt::format("node{}", i));
    if (!ns) return std::unexpected(ns.error());
    const std::string port = fmt::format("port{}", i);
    for (auto r : {netns.AddVeth(*ns, "eth0", *bridge_ns, port),
                   netns.SetMaster(*bridge_ns, port, "br0"), netns.LinkUp(*bridge_ns, port),
                   netns.AddAddress(*ns, "eth0", fmt::format("10.79.0.{}/24", i + 1)),
                   netns.AddAddress(*ns, "eth0", fmt::format("fd00:79::{}/64", i + 1)),
                   netns.LinkUp(*ns, "eth0")}) {
      if (!r) return std::unexpected(r.error());
    }
    lan->namespaces_.push_back(*ns);
  }
  return lan;
}

base::Result<std::shared_ptr<::p2p::host::Host>> BridgedNodes::NewNode(int i, uint16_t port) {
  auto node = NewNetnsNode(netns_, Namespace(i),
                           fmt::format("/ip4/10.79.0.{}/udp/{}/quic-v1", i + 1, port));
  if (!node) return std::unexpected(node.error());
  return node->host;
}

void BridgedNodesTest::SetUp() {
  // The skip returns from SetUp at once, leaving lan_ null and hosts_ empty.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for its own namespaces";
  auto lan = BridgedNodes::Make(count_);
  ASSERT_TRUE(lan.has_value()) << lan.error();
  lan_ = std::move(*lan);
  for (int i = 0; i < count_; ++i) {
    auto node = lan_->NewNode(i);
    ASSERT_TRUE(node.has_value()) << node.error();
    // hosts_ is declared after lan_, so the fixture drops its hosts before the namespaces they
    // live in.
    hosts_.push_back(*node);
  }
}

}  // namespace zerla::p2p::testing
