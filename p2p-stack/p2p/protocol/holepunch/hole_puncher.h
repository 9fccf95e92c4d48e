#pragma once

// The initiator's side: a network notifiee that starts one direct-connection attempt per inbound
// relayed connection once identify has run on it.
// Threading: thread-safe. Ownership: shared by the service and the host's network; the tasks it
// starts are owned by it and joined by close() (those started after close() end at once and are
// joined by the destructor, which never runs on one of them: they hold no reference to it).

#include <list>
#include <memory>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/p2p/host/basic/services.h"
#include "p2p-stack/p2p/protocol/holepunch/tracer.h"
#include "p2p-stack/p2p/protocol/identify/id.h"

namespace p2p::holepunch {

class holePuncher final : public network::Notifiee {
 public:
  // Registers itself as a notifiee of `h`'s network.
  [[nodiscard]] static std::shared_ptr<holePuncher> New(std::shared_ptr<host::Host> h,
                                                        std::shared_ptr<identify::IDService> ids,
                                                        basic::AddrSource listenAddrs,
                                                        base::Duration directDialTimeout,
                                                        std::shared_ptr<holepunch::tracer> tracer,
                                                        base::Clock& clock);
  ~holePuncher() override;

  // One complete attempt of the initiator towards `p`.
  [[nodiscard]] base::Result<void> DirectConnect(const peer::ID& p);
  // Sets `closed`, cancels the lifetime and waits for the tasks started so far.
  void close();

  void Connected(network::Network& net, const std::shared_ptr<network::Conn>& conn) override;
  void Disconnected(network::Network&, const std::shared_ptr<network::Conn>&) override {}
  void Listen(network::Network&, const multiaddr::Multiaddr&) override {}
  void ListenClose(network::Network&, const multiaddr::Multiaddr&) override {}

 private:
  holePuncher(std::shared_ptr<host::Host> h, std::shared_ptr<identify::IDService> ids,
              basic::AddrSource listenAddrs, base::Duration directDialTimeout,
              std::shared_ptr<holepunch::tracer> tracer, base::Clock& clock);

  [[nodiscard]] base::Result<void> directConnect(const peer::ID& p);
  struct exchangeResult {
    std::vector<multiaddr::Multiaddr> remoteAddrs;
    std::vector<multiaddr::Multiaddr> ownAddrs;
    base::Duration rtt{};
  };
  [[nodiscard]] base::Result<exchangeResult> initiateHolePunch(const peer::ID& p);
  [[nodiscard]] base::Result<exchangeResult> initiateHolePunchImpl(network::Stream& s);
  void waitThenConnect(const base::Context& ctx, const std::shared_ptr<network::Conn>& conn);

  std::pair<base::Context, base::CancelFunc> ctx_ = base::WithCancel(base::Background());
  // Weak, both: the network keeps this notifiee after the service closed, and both hold the
  // host and so its network; a task that finds them gone ends.
  const std::weak_ptr<host::Host> host_;
  const std::weak_ptr<identify::IDService> ids_;
  const basic::AddrSource listenAddrs_;
  const base::Duration directDialTimeout_;
  const std::shared_ptr<holepunch::tracer> tracer_;
  base::Clock& clock_;

  base::Mutex activeMx_;
  std::unordered_set<peer::ID> active_;
  base::RWMutex closeMx_;
  bool closed_ = false;
  base::Mutex tasksMx_;
  std::list<std::unique_ptr<base::Task>> tasks_;
};

}  // namespace p2p::holepunch
