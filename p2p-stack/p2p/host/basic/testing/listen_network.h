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
#include "p2p-stack/p2p/net/connmgr/testing/fake_conn.h"

namespace p2p::basic::testing {

inline multiaddr::Multiaddr Addr(std::string_view text) {
  return multiaddr::Multiaddr::Parse(text).value();
}

// A network that only has listen addresses and a notifiee. SetListening tells the notifiee, as a
// listener opening or closing would.
class ListenNetwork final : public connmgr::testing::NoNetwork {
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

  base::Result<std::vector<multiaddr::Multiaddr>> InterfaceListenAddresses() const override {
    return ListenAddresses();
  }
  std::vector<multiaddr::Multiaddr> ListenAddresses() const override {
    std::lock_guard lock(mu_);
    return listening_;
  }
  void Notify(std::shared_ptr<network::Notifiee> notifiee) override {
    std::lock_guard lock(mu_);
    notifiee_ = std::move(notifiee);
  }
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
