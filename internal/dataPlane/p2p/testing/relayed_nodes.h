#pragma once

// A relay on a public segment and nodes that reach it only through masquerading routers, each
// router dropping UDP to and from every other router, so that two nodes can meet only through
// the relay. Addresses: the segment 20.0.0.0/24 (the relay at .1, router i at .(i+2)), node i
// at 10.(80+i).0.2 behind router i. Only these namespaces carry traffic; none has a way out.
// Needs root; the namespaces go with the fixture.

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/testing/netns.h"
#include "internal/dataPlane/p2p/testing/netns_node.h"

namespace zerla::p2p::testing {

class RelayedNodes {
 public:
  inline static constexpr const char* kRelayListen = "/ip4/20.0.0.1/udp/4001/quic-v1";

  [[nodiscard]] static base::Result<std::unique_ptr<RelayedNodes>> Make(int nodes);

  // The relay's node, listening on kRelayListen; it takes no circuits itself. With `key`, a
  // relay that comes back as itself.
  [[nodiscard]] base::Result<NetnsNode> NewRelay(::p2p::crypto::PrivKeyPtr key = nullptr);
  // Node i, with the circuit transport, listening on its own address, port 4001.
  [[nodiscard]] base::Result<NetnsNode> NewNode(int i);
  [[nodiscard]] base::testing::NetnsFixture& Netns() { return netns_; }
  [[nodiscard]] const std::string& NodeNamespace(int i) const {
    return nodes_[static_cast<size_t>(i)];
  }

 private:
  RelayedNodes() = default;

  base::testing::NetnsFixture netns_;
  std::string relay_;
  std::vector<std::string> nodes_;
};

}  // namespace zerla::p2p::testing
