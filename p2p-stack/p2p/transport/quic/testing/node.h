#pragma once

// A QUIC transport of its own identity over a socket manager of its own, for tests on loopback.

#include <memory>
#include <string_view>
#include <vector>

#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/p2p/transport/quic/transport.h"
#include "p2p-stack/p2p/transport/quicreuse/conn_manager.h"

namespace p2p::quic::testing {

struct NodeOptions {
  std::vector<transport::Option> options = {WithDatagrams(true)};
  std::shared_ptr<network::ConnectionGater> gater = nullptr;
  std::shared_ptr<network::ResourceManager> rcmgr = nullptr;
  std::vector<quicreuse::Option> sockets = {};
};

struct Node {
  explicit Node(NodeOptions opts = {});
  // Closes the socket manager and with it every socket and connection left.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  crypto::PrivKeyPtr key;
  peer::ID id;
  std::shared_ptr<quicreuse::ConnManager> sockets;
  std::shared_ptr<transport> t;
};

[[nodiscard]] multiaddr::Multiaddr Addr(std::string_view text);

}  // namespace p2p::quic::testing
