#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::basic::testing {

inline multiaddr::Multiaddr Addr(std::string_view text) {
  return multiaddr::Multiaddr::Parse(text).value();
}

// A network that only has listen addresses and notifiees. SetListening tells the notifiee, as a
// listener opening or closing would.
class ListenNetwork final : public network::Network {
 public:
  void SetListening(std::vector<std::string_view> texts) {
    std::vector<multiaddr::Multiaddr> addrs;
    for (auto text : texts) addrs.push_back(Addr(text));
    std::shared_ptr<network::Notifiee> notifiee;
    {
      std::lock_guard lock(mu_);
      listening_ = std::move(addrs);
      notifiee = notifiee_;
    }
    if (notifiee) notifiee->Listen(*this, Addr("/ip4/0.0.0.0/tcp/1"));
  }
  bool Registered() const {
    std::lock_guard lock(mu_);
    return notifiee_ != nullptr;
  }
  int Unregistered() const { return unregistered_; }

  bool CanDial(const peer::ID&, const multiaddr::Multiaddr&) override { return false; }
  base::Result<void> Close() override { return {}; }
  base::Result<void> ClosePeer(const peer::ID&) override { return {}; }
  network::Connectedness Connectedness(const peer::ID&) const override {
    return network::Connectedness::NotConnected;
  }
  std::vector<std::shared_ptr<network::Conn>> Conns() const override { return {}; }
  std::vector<std::shared_ptr<network::Conn>> ConnsToPeer(const peer::ID&) const override {
    return {};
  }
  base::Result<std::shared_ptr<network::Conn>> DialPeer(const base::Context&,
                                                        const peer::ID&) override {
    return std::unexpected(base::Error("no dialing"));
  }
  base::Result<std::vector<multiaddr::Multiaddr>> InterfaceListenAddresses() const override {
    return ListenAddresses();
  }
  base::Result<void> Listen(std::span<const multiaddr::Multiaddr>) override { return {}; }
  std::vector<multiaddr::Multiaddr> ListenAddresses() const override {
    std::lock_guard lock(mu_);
    return listening_;
  }
  peer::ID LocalPeer() const override { return {}; }
  base::Result<std::shared_ptr<network::Stream>> NewStream(const base::Context&,
                                                           const peer::ID&) override {
    return std::unexpected(base::Error("no streams"));
  }
  void Notify(std::shared_ptr<network::Notifiee> notifiee) override {
    std::lock_guard lock(mu_);
    notifiee_ = std::move(notifiee);
  }
  std::vector<peer::ID> Peers() const override { return {}; }
  std::shared_ptr<peerstore::Peerstore> Peerstore() const override { return nullptr; }
  std::shared_ptr<network::ResourceManager> ResourceManager() const override { return nullptr; }
  void SetStreamHandler(network::StreamHandler) override {}
  void StopNotify(const std::shared_ptr<network::Notifiee>& notifiee) override {
    std::lock_guard lock(mu_);
    if (notifiee == notifiee_) notifiee_.reset();
    ++unregistered_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<multiaddr::Multiaddr> listening_;
  std::shared_ptr<network::Notifiee> notifiee_;
  std::atomic<int> unregistered_ = 0;
};

}  // namespace p2p::basic::testing
