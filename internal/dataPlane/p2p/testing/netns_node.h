#pragma once

// A node of the peer-to-peer stack built inside a network namespace, so that its sockets and
// tasks stay there: QUIC only (TLS, yamux), and the circuit transport when asked.

#include <memory>
#include <string>

#include "base/result.h"
#include "base/testing/netns.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/host/host.h"

namespace zerla::p2p::testing {

struct NetnsNode {
  std::shared_ptr<::p2p::host::Host> host;
  ::p2p::crypto::PrivKeyPtr key;  // the node's identity
};

// Listens on `listen` (a multiaddress text) inside `ns`, with `key` as its identity (a fresh
// one when null).
[[nodiscard]] base::Result<NetnsNode> NewNetnsNode(base::testing::NetnsFixture& netns,
                                                   const std::string& ns, const std::string& listen,
                                                   bool relay_transport = false,
                                                   ::p2p::crypto::PrivKeyPtr key = nullptr);

}  // namespace zerla::p2p::testing
