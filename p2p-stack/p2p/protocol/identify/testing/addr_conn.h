#pragma once

// A connection that has only its two addresses and a closed flag: what the observed-address
// manager reads of a connection.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "p2p-stack/core/network/network.h"

namespace p2p::identify::testing {

class AddrConn final : public network::Conn {
 public:
  AddrConn(multiaddr::Multiaddr local, multiaddr::Multiaddr remote)
      : local_(std::move(local)), remote_(std::move(remote)) {}

  // Runs on every IsClosed call, which the manager makes while it applies an observation and
  // holds its table lock; set before the manager may apply one.
  std::function<void()> on_is_closed;

  base::Result<void> Close() override {
    closed_ = true;
    return {};
  }
  base::Result<void> CloseWithError(network::ConnErrorCode) override { return Close(); }
  bool IsClosed() const override {
    if (on_is_closed) on_is_closed();
    return closed_;
  }
  multiaddr::Multiaddr LocalMultiaddr() const override { return local_; }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return remote_; }

  network::ConnectionState ConnState() const override { return {}; }
  std::vector<std::shared_ptr<network::Stream>> GetStreams() const override { return {}; }
  std::string ID() const override { return remote_.String(); }
  peer::ID LocalPeer() const override { return {}; }
  peer::ID RemotePeer() const override { return {}; }
  crypto::PubKeyPtr RemotePublicKey() const override { return nullptr; }
  base::Result<std::shared_ptr<network::Stream>> NewStream(const base::Context&) override {
    return std::unexpected(base::Error("no streams"));
  }
  std::shared_ptr<network::ConnScope> Scope() const override { return nullptr; }
  network::ConnStats Stat() const override { return {}; }

 private:
  const multiaddr::Multiaddr local_;
  const multiaddr::Multiaddr remote_;
  std::atomic<bool> closed_ = false;
};

}  // namespace p2p::identify::testing
