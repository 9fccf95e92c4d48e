#pragma once

// A QUIC transport of its own identity over a socket manager of its own, for tests on loopback.

#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/network/network.h"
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
  // Closes the listeners made by ListenOn that are still open, then the socket manager and with
  // it every socket and connection left. An open listener keeps its transport alive.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  crypto::PrivKeyPtr key;
  peer::ID id;
  std::shared_ptr<quicreuse::ConnManager> sockets;
  std::shared_ptr<transport> t;
  std::vector<std::shared_ptr<network::Listener>> listeners;
};

[[nodiscard]] multiaddr::Multiaddr Addr(std::string_view text);

// Real time bounds what a test waits for, and nothing else.
inline constexpr base::Duration kWatchdog = base::seconds(10);
[[nodiscard]] base::Context Watchdog();

// Null (and a test failure) when the listen fails. `n` closes it in the end unless the test did.
[[nodiscard]] std::shared_ptr<network::Listener> ListenOn(Node& n, std::string_view addr);
// On 127.0.0.1, at a port of the kernel's choosing.
[[nodiscard]] std::shared_ptr<network::Listener> ListenOnLoopback(Node& n);
// Where a listener on the any-address is reached on loopback.
[[nodiscard]] multiaddr::Multiaddr LoopbackAddrOf(const network::Listener& l);

// A 1200-byte datagram from `a` reaches `b`, and one from `b` reaches `a`; both report 1280.
void ExpectDatagramsBothWays(network::DatagramCapableConn& a, network::DatagramCapableConn& b);

}  // namespace p2p::quic::testing
