#pragma once

// The client side of circuit relays: the swarm's transport for "/p2p-circuit" addresses (a dial
// asks the relay to CONNECT to the target and upgrades the relayed stream like any connection),
// and the server of the stop protocol, through which a relay hands this node its inbound
// circuits; the listener (this same object) gives them to the swarm.
// Threading: every operation is thread-safe. mx_ guards activeDials_ and hopCount_ and is never
// held while waiting or doing input and output. Dials run on the swarm's dial tasks, the stop
// handler on the host's stream tasks, Accept on the swarm's listener task.
// Ownership: the swarm holds the client as a transport and (through the upgraded listener) as a
// listener; the host's stop handler holds it only weakly.

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/event.h"
#include "base/sync.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/network/transport.h"
#include "p2p-stack/p2p/protocol/circuitv2/client/conn.h"

namespace p2p::client {

// What every relay protocol failure of a dial carries: the relay refused or answered out of turn.
struct relayError {};

// Connection-manager tag on a relay while circuits run over it.
inline constexpr const char* kHopTagName = "relay-hop-stream";
inline constexpr int kHopTagValue = 5;

struct Options {
  // Where the hand-over of an inbound circuit to Accept reads time.
  base::Clock* clock = &base::RealClock();
};

class Client final : public network::Transport,
                     public network::SkipResolver,
                     public network::RawListener,
                     public std::enable_shared_from_this<Client> {
 public:
  ~Client() override;

  // Transport. Dial opens a scope for the dial at the host's resource manager, then dials.
  [[nodiscard]] bool CanDial(const multiaddr::Multiaddr& addr) const override;
  [[nodiscard]] base::Result<std::shared_ptr<network::CapableConn>> Dial(
      const base::Context& ctx, const multiaddr::Multiaddr& addr, const peer::ID& p) override;
  // The upgraded listener around this client, for an address with "/p2p-circuit".
  [[nodiscard]] base::Result<std::shared_ptr<network::Listener>> Listen(
      const multiaddr::Multiaddr& addr) override;
  [[nodiscard]] std::vector<int> Protocols() const override;
  [[nodiscard]] bool Proxy() const override { return true; }
  // Circuit addresses are never resolved by the swarm.
  [[nodiscard]] bool SkipResolve(const base::Context& /*ctx*/,
                                 const multiaddr::Multiaddr& /*addr*/) override {
    return true;
  }

  // Listener: the next inbound circuit, its OK reply written and its relay tagged; "listener
  // closed" once the client is closed.
  [[nodiscard]] base::Result<std::shared_ptr<network::RawConn>> Accept() override;
  // "relay[any-any]".
  [[nodiscard]] network::NetAddr Addr() const override { return NetAddr("any", "any"); }
  // Ends the client's lifetime and removes the stop handler; always succeeds.
  base::Result<void> Close() override;
  // "/p2p-circuit".
  [[nodiscard]] multiaddr::Multiaddr Multiaddr() const;

  // Registers the stop handler on the host.
  void Start();

  // Dials waiting for a concurrent dial to `p` to end: lets a test know the wait has begun.
  [[nodiscard]] int dialWaiters(const peer::ID& p) const;

  // Counting of circuits per relay: the relay is tagged while its count is above zero.
  void tagHop(const peer::ID& relay);
  void untagHop(const peer::ID& relay);

 private:
  friend std::shared_ptr<Client> New(std::shared_ptr<host::Host> h,
                                     std::shared_ptr<network::Upgrader> upgrader, Options opts);

  struct completion {
    base::Event ch;
    peer::ID relay;
    // Written before ch fires, read only after.
    std::optional<base::Error> err;
    int waiters = 0;  // under mx_
  };
  struct accept {
    std::shared_ptr<client::Conn> conn;
    std::function<base::Result<void>()> writeResponse;
  };

  Client(std::shared_ptr<host::Host> h, std::shared_ptr<network::Upgrader> upgrader, Options opts);

  [[nodiscard]] base::Result<std::shared_ptr<Conn>> dial(const base::Context& ctx,
                                                         const multiaddr::Multiaddr& addr,
                                                         const peer::ID& p);
  [[nodiscard]] base::Result<std::shared_ptr<Conn>> dialPeer(const base::Context& ctx,
                                                             const peer::AddrInfo& relay,
                                                             const peer::AddrInfo& dest);
  [[nodiscard]] base::Result<std::shared_ptr<Conn>> connect(std::shared_ptr<network::Stream> s,
                                                            const peer::AddrInfo& dest);
  void handleStreamV2(std::shared_ptr<network::Stream> s);

  const std::shared_ptr<host::Host> host_;
  const std::shared_ptr<network::Upgrader> upgrader_;
  base::Clock& clock_;
  std::pair<base::Context, base::CancelFunc> ctx_ = base::WithCancel(base::Background());
  base::Chan<accept> incoming_{0};
  mutable base::Mutex mx_;
  std::unordered_map<peer::ID, std::shared_ptr<completion>> activeDials_;
  std::unordered_map<peer::ID, int> hopCount_;
};

// A client of `h` whose circuits `upgrader` secures and multiplexes. Registers nothing.
[[nodiscard]] std::shared_ptr<Client> New(std::shared_ptr<host::Host> h,
                                          std::shared_ptr<network::Upgrader> upgrader,
                                          Options opts = {});

// Makes a client and installs it on the host's network: the circuit transport, a listener on
// "/p2p-circuit", and the stop handler. The network must be a transport network.
[[nodiscard]] base::Result<std::shared_ptr<Client>> AddTransport(
    std::shared_ptr<host::Host> h, std::shared_ptr<network::Upgrader> upgrader, Options opts = {});

}  // namespace p2p::client
