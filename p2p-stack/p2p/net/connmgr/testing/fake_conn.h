#pragma once

// Connections and a network for connection-manager tests: a connection has a remote peer, a
// direction, an opening time and a stream count, and when closed tells a watcher Disconnected,
// as the swarm does.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::connmgr::testing {

// A network with nothing in it; the connection manager never looks at the network of a
// notification. Connectedness answers what a test set for the peer, NotConnected by default,
// and counts the questions. Discovery tests give it the interface listen addresses a node
// announces; other fakes derive from it and override what they need.
class NoNetwork : public network::Network {
 public:
  NoNetwork() = default;
  explicit NoNetwork(std::vector<multiaddr::Multiaddr> interface_listen_addresses)
      : interface_listen_addresses_(std::move(interface_listen_addresses)) {}

  void SetConnectedness(const peer::ID& p, network::Connectedness c) {
    std::lock_guard lock(mu_);
    connectedness_[p] = c;
  }

  bool CanDial(const peer::ID&, const multiaddr::Multiaddr&) override { return false; }
  base::Result<void> Close() override { return {}; }
  base::Result<void> ClosePeer(const peer::ID&) override { return {}; }
  [[nodiscard]] int ConnectednessCalls() const { return calls_; }
  network::Connectedness Connectedness(const peer::ID& p) const override {
    ++calls_;
    std::lock_guard lock(mu_);
    auto it = connectedness_.find(p);
    return it == connectedness_.end() ? network::Connectedness::NotConnected : it->second;
  }
  std::vector<std::shared_ptr<network::Conn>> Conns() const override { return {}; }
  std::vector<std::shared_ptr<network::Conn>> ConnsToPeer(const peer::ID&) const override {
    return {};
  }
  base::Result<std::shared_ptr<network::Conn>> DialPeer(const base::Context&,
                                                        const peer::ID&) override {
    return std::unexpected(base::Error("no network"));
  }
  base::Result<std::vector<multiaddr::Multiaddr>> InterfaceListenAddresses() const override {
    return interface_listen_addresses_;
  }
  base::Result<void> Listen(std::span<const multiaddr::Multiaddr>) override { return {}; }
  std::vector<multiaddr::Multiaddr> ListenAddresses() const override { return {}; }
  peer::ID LocalPeer() const override { return {}; }
  base::Result<std::shared_ptr<network::Stream>> NewStream(const base::Context&,
                                                           const peer::ID&) override {
    return std::unexpected(base::Error("no network"));
  }
  void Notify(std::shared_ptr<network::Notifiee>) override {}
  std::vector<peer::ID> Peers() const override { return {}; }
  std::shared_ptr<peerstore::Peerstore> Peerstore() const override { return nullptr; }
  std::shared_ptr<network::ResourceManager> ResourceManager() const override { return nullptr; }
  void SetStreamHandler(network::StreamHandler) override {}
  void StopNotify(const std::shared_ptr<network::Notifiee>&) override {}

 private:
  std::vector<multiaddr::Multiaddr> interface_listen_addresses_;
  mutable base::Mutex mu_;
  std::map<peer::ID, network::Connectedness> connectedness_;
  mutable std::atomic<int> calls_ = 0;
};

struct FakeConnOptions {
  network::Direction direction = network::Direction::DirOutbound;
  int streams = 0;
  base::WallTime opened{};
};

class FakeConn final : public network::Conn, public std::enable_shared_from_this<FakeConn> {
 public:
  FakeConn(peer::ID remote, multiaddr::Multiaddr remote_addr, FakeConnOptions opts,
           const std::shared_ptr<network::Notifiee>& watcher, network::Network& net)
      : remote_(std::move(remote)),
        remote_addr_(std::move(remote_addr)),
        opts_(opts),
        watcher_(watcher),
        net_(net) {}

  // The address LocalMultiaddr reports; set before the connection is shared.
  void SetLocalMultiaddr(multiaddr::Multiaddr addr) { local_addr_ = std::move(addr); }

  // The code of the first close; none while open.
  [[nodiscard]] std::optional<network::ConnErrorCode> ClosedWith() const {
    const int64_t code = closed_with_.load();
    if (code < 0) return std::nullopt;
    return static_cast<network::ConnErrorCode>(code);
  }

  base::Result<void> Close() override { return CloseWithError(0); }
  base::Result<void> CloseWithError(network::ConnErrorCode code) override {
    int64_t open = -1;
    if (closed_with_.compare_exchange_strong(open, code)) {
      if (auto watcher = watcher_.lock()) watcher->Disconnected(net_, shared_from_this());
    }
    return {};
  }
  network::ConnectionState ConnState() const override { return {}; }
  std::vector<std::shared_ptr<network::Stream>> GetStreams() const override { return {}; }
  std::string ID() const override { return remote_addr_.String(); }
  bool IsClosed() const override { return ClosedWith().has_value(); }
  multiaddr::Multiaddr LocalMultiaddr() const override { return local_addr_; }
  peer::ID LocalPeer() const override { return {}; }
  base::Result<std::shared_ptr<network::Stream>> NewStream(const base::Context&) override {
    return std::unexpected(base::Error("no streams"));
  }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return remote_addr_; }
  peer::ID RemotePeer() const override { return remote_; }
  crypto::PubKeyPtr RemotePublicKey() const override { return nullptr; }
  std::shared_ptr<network::ConnScope> Scope() const override { return nullptr; }
  network::ConnStats Stat() const override {
    network::ConnStats stat;
    stat.Stats.Direction = opts_.direction;
    stat.Stats.Opened = opts_.opened;
    stat.NumStreams = opts_.streams;
    return stat;
  }

 private:
  const peer::ID remote_;
  const multiaddr::Multiaddr remote_addr_;
  multiaddr::Multiaddr local_addr_;
  const FakeConnOptions opts_;
  // Weak: the manager holds its connections, and a strong link back would keep both alive.
  const std::weak_ptr<network::Notifiee> watcher_;
  network::Network& net_;
  std::atomic<int64_t> closed_with_{-1};
};

// A peer ID whose last byte is the low byte of `n`, so peers spread over the segments.
[[nodiscard]] inline peer::ID TestPeer(unsigned n) {
  const uint8_t bytes[] = {0x00, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  return peer::ID::FromBytes(bytes);
}

}  // namespace p2p::connmgr::testing
