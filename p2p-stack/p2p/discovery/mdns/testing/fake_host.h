#pragma once

// A host with an identity and a network that only knows its interface listen addresses, and a
// notifee that records what it is told: all that discovery needs of a node.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "p2p-stack/core/host/host.h"
#include "p2p-stack/p2p/discovery/mdns/mdns.h"

namespace p2p::mdns::testing {

class FakeHost final : public host::Host {
 public:
  // A fresh Ed25519 identity and the addresses, in text form.
  [[nodiscard]] static std::shared_ptr<FakeHost> Make(const std::vector<std::string>& addrs);

  std::vector<multiaddr::Multiaddr> Addrs() const override { return {}; }
  base::Result<void> Close() override { return {}; }
  std::shared_ptr<connmgr::ConnManager> ConnManager() const override { return nullptr; }
  base::Result<void> Connect(const base::Context&, const peer::AddrInfo&) override {
    return std::unexpected(base::Error("fake host"));
  }
  std::shared_ptr<event::Bus> EventBus() const override { return nullptr; }
  peer::ID ID() const override { return id_; }
  std::shared_ptr<host::Switch> Mux() const override { return nullptr; }
  std::shared_ptr<network::Network> Network() const override { return network_; }
  base::Result<std::shared_ptr<network::Stream>> NewStream(const base::Context&, const peer::ID&,
                                                           const protocol::IDs&) override {
    return std::unexpected(base::Error("fake host"));
  }
  std::shared_ptr<peerstore::Peerstore> Peerstore() const override { return nullptr; }
  void RemoveStreamHandler(const protocol::ID&) override {}
  void SetStreamHandler(const protocol::ID&, network::StreamHandler) override {}
  void SetStreamHandlerMatch(const protocol::ID&, host::MatchFunc,
                             network::StreamHandler) override {}

  FakeHost(peer::ID id, std::shared_ptr<network::Network> network)
      : id_(std::move(id)), network_(std::move(network)) {}

 private:
  peer::ID id_;
  std::shared_ptr<network::Network> network_;
};

class RecordingNotifee final : public Notifee {
 public:
  void HandlePeerFound(peer::AddrInfo info) override;
  // Waits up to `timeout` until `done` holds for what was found so far.
  [[nodiscard]] bool WaitFor(const std::function<bool(const std::vector<peer::AddrInfo>&)>& done,
                             std::chrono::milliseconds timeout);
  [[nodiscard]] std::vector<peer::AddrInfo> Found();
  // Whether `id` was found.
  [[nodiscard]] bool Saw(const peer::ID& id);
  // From now on each HandlePeerFound, once it has recorded the peer, waits for Release.
  void Hold();
  void Release();
  // The HandlePeerFound calls that have not returned.
  [[nodiscard]] int InFlight();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<peer::AddrInfo> found_;
  bool held_ = false;
  int in_flight_ = 0;
};

}  // namespace p2p::mdns::testing
