#pragma once

// A fake listener fed by the test, and fake transports that listen, with and without a listen
// order, for the swarm's registry and listening tests.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/chan.h"
#include "base/sync.h"
#include "p2p-stack/core/network/transport.h"
#include "p2p-stack/p2p/net/swarm/swarm_listen.h"

namespace p2p::swarm::testing {

class FakeListener final : public network::Listener {
 public:
  explicit FakeListener(multiaddr::Multiaddr addr) : addr_(std::move(addr)) {}

  // Hands one connection, or one accept error, to the next Accept.
  void Push(std::shared_ptr<network::CapableConn> c) { (void)accepts_.TryPush(std::move(c)); }
  void Fail(base::Error err) { (void)accepts_.TryPush(std::unexpected(std::move(err))); }
  [[nodiscard]] int Closes() const { return closes_; }

  // Waits for a pushed item; "listener closed" once closed.
  base::Result<std::shared_ptr<network::CapableConn>> Accept() override;
  network::NetAddr Addr() const override { return {"fake", addr_.String()}; }
  base::Result<void> Close() override;
  multiaddr::Multiaddr Multiaddr() const override { return addr_; }

 private:
  multiaddr::Multiaddr addr_;
  base::Chan<base::Result<std::shared_ptr<network::CapableConn>>> accepts_{16};
  std::atomic<int> closes_ = 0;
};

struct FakeListenTransportOptions {
  std::vector<int> protocols{};
  bool proxy = false;
  // Listening on one of these fails with "fake listen refused".
  std::vector<multiaddr::Multiaddr> refuse{};
  // Called with every address listened on, in call order.
  std::function<void(const multiaddr::Multiaddr&)> onListen{};
  // Replaces CanDial's default: an address whose last component is one of `protocols`.
  std::function<bool(const multiaddr::Multiaddr&)> canDial{};
};

// Dials nothing for real.
class FakeListenTransport : public network::Transport {
 public:
  explicit FakeListenTransport(FakeListenTransportOptions opts) : opts_(std::move(opts)) {}

  [[nodiscard]] std::vector<std::shared_ptr<FakeListener>> Listeners() const;

  bool CanDial(const multiaddr::Multiaddr& addr) const override;
  base::Result<std::shared_ptr<network::CapableConn>> Dial(const base::Context&,
                                                           const multiaddr::Multiaddr&,
                                                           const peer::ID&) override;
  base::Result<std::shared_ptr<network::Listener>> Listen(
      const multiaddr::Multiaddr& addr) override;
  std::vector<int> Protocols() const override { return opts_.protocols; }
  bool Proxy() const override { return opts_.proxy; }

 private:
  FakeListenTransportOptions opts_;
  mutable base::Mutex mu_;
  std::vector<std::shared_ptr<FakeListener>> listeners_;
};

class FakeOrderedTransport final : public FakeListenTransport, public OrderedListener {
 public:
  FakeOrderedTransport(FakeListenTransportOptions opts, int order)
      : FakeListenTransport(std::move(opts)), order_(order) {}
  int ListenOrder() const override { return order_; }

 private:
  int order_;
};

}  // namespace p2p::swarm::testing
