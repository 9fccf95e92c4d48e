#pragma once

// Nodes of the peer-to-peer stack on one Ethernet segment: each in a namespace of its own, linked
// to a bridge in one more namespace, with an IPv4 and an IPv6 address (mDNS browses both).
// Needs root; the namespaces go with the fixture.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/result.h"
#include "base/testing/netns.h"
#include "p2p-stack/core/host/host.h"

namespace zerla::p2p::testing {

class BridgedNodes {
 public:
  // `count` namespaces on the bridge; node i has 10.79.0.<i+1>/24 and fd00:79::<i+1>/64.
  [[nodiscard]] static base::Result<std::unique_ptr<BridgedNodes>> Make(int count);

  // A node of QUIC only (TLS, yamux) listening on node i's IPv4 address at `port` (0: any),
  // built inside node i's namespace so that its sockets and tasks stay there.
  [[nodiscard]] base::Result<std::shared_ptr<::p2p::host::Host>> NewNode(int i, uint16_t port = 0);
  [[nodiscard]] const std::string& Namespace(int i) const {
    return namespaces_[static_cast<size_t>(i)];
  }
  [[nodiscard]] base::testing::NetnsFixture& Netns() { return netns_; }

 private:
  BridgedNodes() = default;

  base::testing::NetnsFixture netns_;
  std::vector<std::string> namespaces_;
};

// A test on `count` bridged nodes, all built in SetUp; skipped without root.
class BridgedNodesTest : public ::testing::Test {
 protected:
  explicit BridgedNodesTest(int count) : count_(count) {}
  void SetUp() override;

  std::unique_ptr<BridgedNodes> lan_;
  std::vector<std::shared_ptr<::p2p::host::Host>> hosts_;

 private:
  const int count_;
};

}  // namespace zerla::p2p::testing
