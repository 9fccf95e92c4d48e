#pragma once

// A TCP transport of a fresh node, upgrading through TLS and yamux, for the transport's tests.

#include <memory>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/p2p/net/upgrader/upgrader.h"
#include "p2p-stack/p2p/transport/tcp/tcp.h"

namespace p2p::tcp::testing {

struct Node {
  explicit Node(std::vector<Option> opts = {},
                std::shared_ptr<tcpreuse::ConnMgr> shared_tcp = nullptr);

  crypto::PrivKeyPtr key;
  peer::ID id;
  std::shared_ptr<upgrader::upgrader> upgrader;
  std::shared_ptr<TcpTransport> transport;
};

// The multiaddress of `text`; a malformed text fails the test.
[[nodiscard]] multiaddr::Multiaddr Must(std::string_view text);

// The far end of a dial: a raw listener on 127.0.0.1 whose first connection a task upgrades
// by hand in `dir` after `delay`. `expected` is the dialling peer, which an outbound upgrade
// must name. Destroying it cancels the upgrade and waits for the task.
struct ManualPeer {
  ManualPeer(network::Direction dir, base::Duration delay, peer::ID expected = {});
  [[nodiscard]] multiaddr::Multiaddr Addr() const;

  Node node;
  std::shared_ptr<network::TcpListener> raw;
  base::Result<std::shared_ptr<network::CapableConn>> upgraded;
  std::unique_ptr<base::Task> task;
};

}  // namespace p2p::tcp::testing
