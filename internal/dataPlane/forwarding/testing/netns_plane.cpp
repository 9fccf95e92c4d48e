/*
 * Builds real nodes for planes inside test namespaces, describes them to one another and closes
 * them at the end. GiveNetnsNode stores a fresh key and ID in the plane's configuration, and
 * AsNeighbour reads that ID back, so it describes the new identity only after that call.
 * CloseHosts then ends the nodes.
 */
#include "internal/dataPlane/forwarding/testing/netns_plane.h"

#include "base/task.h"
#include "internal/dataPlane/p2p/create_node.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/peer/testing/node_key.h"

namespace zerla::forwarding::testing {

base::Result<void> GiveNetnsNode(base::testing::NetnsFixture& netns, const std::string& ns,
                                 DataPlane& plane, int port) {
  const auto key = p2p::peer::testing::NewNodeKey();
  auto marshalled = p2p::crypto::MarshalPrivateKey(*key.key);
  if (!marshalled) return std::unexpected(marshalled.error());
  plane.Cfg.update([&](cfg::Cfg& c) {
    c.PrivateKey = std::move(*marshalled);
    c.Id = key.id.String();
  });
  // Run reports only whether the body ran, so the step's own result leaves through this variable.
  // It starts as an error so that a body that did not run cannot pass for success.
  base::Result<void> node = std::unexpected(base::Error("not run"));
  auto ran = netns.Run(ns, [&] { node = ::zerla::p2p::CreateNodeStep()(plane, port); });
  if (!ran) return std::unexpected(ran.error());
  return node;
}

cfg::PeerCfg AsNeighbour(const DataPlane& plane, const std::string& tunnel_ip) {
  return {.IpAddr = tunnel_ip, .Id = plane.Cfg.load()->Id, .Status = true};
}

p2p::peer::AddrInfo PeerAt(const std::string& id, const std::string& addr) {
  return {.ID = p2p::peer::Decode(id).value(),
          .Addrs = {p2p::multiaddr::Multiaddr::Parse(addr).value()}};
}

// Starts every close before joining the first, so the whole wait is about that of the slowest
// host. Each task holds its own reference to its host.
void CloseHosts(const std::vector<std::shared_ptr<p2p::host::Host>>& hosts) {
  std::vector<std::unique_ptr<base::Task>> closes;
  for (const auto& host : hosts) {
    if (!host) continue;
    closes.push_back(
        std::make_unique<base::Task>([host](const base::Context&) { (void)host->Close(); }));
  }
  for (auto& close : closes) close->Join();
}

}  // namespace zerla::forwarding::testing
