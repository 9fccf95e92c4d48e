#pragma once

// A host with only what applying identify messages uses: a recording peerstore, a network whose
// connectedness and listen addresses a test sets, a bus and an empty protocol switch.

#include <memory>
#include <vector>

#include "p2p-stack/core/host/host.h"
#include "p2p-stack/p2p/host/eventbus/basic.h"
#include "p2p-stack/p2p/host/peerstore/pstoremem/peerstore.h"
#include "p2p-stack/p2p/host/peerstore/testing/forwarding_peerstore.h"
#include "p2p-stack/p2p/multistream/multistream.h"
#include "p2p-stack/p2p/net/connmgr/testing/fake_conn.h"

namespace p2p::identify::testing {

struct Identity {
  crypto::PrivKeyPtr priv;
  peer::ID id;
};
// A fresh Ed25519 identity.
[[nodiscard]] Identity NewIdentity();

// A network that listens where a test says; set before the service is made.
class ListenNetwork final : public connmgr::testing::NoNetwork {
 public:
  base::Result<std::vector<multiaddr::Multiaddr>> InterfaceListenAddresses() const override {
    return listen;
  }
  std::vector<multiaddr::Multiaddr> ListenAddresses() const override { return listen; }

  std::vector<multiaddr::Multiaddr> listen;
};

// Only what applying a message uses: the peerstore, the network and the bus; it announces
// `addrs`, set before the service is made.
class StubHost final : public host::Host {
 public:
  std::vector<multiaddr::Multiaddr> Addrs() const override { return addrs; }
  base::Result<void> Close() override { return {}; }
  std::shared_ptr<connmgr::ConnManager> ConnManager() const override { return nullptr; }
  base::Result<void> Connect(const base::Context&, const peer::AddrInfo&) override { return {}; }
  std::shared_ptr<event::Bus> EventBus() const override { return bus; }
  peer::ID ID() const override { return self.id; }
  std::shared_ptr<host::Switch> Mux() const override { return mux; }
  std::shared_ptr<network::Network> Network() const override { return net; }
  base::Result<std::shared_ptr<network::Stream>> NewStream(const base::Context&, const peer::ID&,
                                                           const protocol::IDs&) override {
    return std::unexpected(base::Error("no streams"));
  }
  std::shared_ptr<peerstore::Peerstore> Peerstore() const override { return peers; }
  void RemoveStreamHandler(const protocol::ID&) override {}
  void SetStreamHandler(const protocol::ID&, network::StreamHandler) override {}
  void SetStreamHandlerMatch(const protocol::ID&, host::MatchFunc,
                             network::StreamHandler) override {}

  Identity self = NewIdentity();
  std::vector<multiaddr::Multiaddr> addrs;
  std::shared_ptr<event::Bus> bus = eventbus::NewBus();
  std::shared_ptr<multistream::Muxer> mux = std::make_shared<multistream::Muxer>();
  std::shared_ptr<ListenNetwork> net = std::make_shared<ListenNetwork>();
  std::shared_ptr<peerstore::testing::RecordingPeerstore> peers =
      std::make_shared<peerstore::testing::RecordingPeerstore>(pstoremem::NewPeerstore().value());
};

}  // namespace p2p::identify::testing
