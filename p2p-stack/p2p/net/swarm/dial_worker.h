#pragma once

// dialWorker: the one task that dials a peer for every request of its active dial. It gathers and
// ranks the peer's addresses, dials them one batch of equal delay at a time through the dial
// limiter, lets later requests join dials already tracked, adds the first connection that
// succeeds to the swarm and answers every waiting request with it, or with a DialError listing
// what failed.
// Threading: everything here belongs to the worker's task; requests come in on the active dial's
// unbuffered channel, outcomes on the worker's own unbuffered update channel, and replies leave on
// each request's channel of capacity 1, so the worker never blocks on a reply.
// Ownership: the swarm and the clock outlive the worker; dials still running when it ends hold
// the update channel and are cancelled through their context.

#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"
#include "base/timer.h"
#include "p2p-stack/core/network/types.h"
#include "p2p-stack/p2p/net/swarm/dial_error.h"
#include "p2p-stack/p2p/net/swarm/dial_limiter.h"
#include "p2p-stack/p2p/net/swarm/dial_queue.h"
#include "p2p-stack/p2p/net/swarm/dial_sync.h"

namespace p2p::swarm {

class Swarm;

// How long a public address that reported handshake progress holds back the next batch.
inline constexpr base::Duration kHandshakeProgressHold = base::milliseconds(250);

class dialWorker {
 public:
  dialWorker(Swarm& s, peer::ID p, std::shared_ptr<DialRequestChan> reqch, base::Clock& cl);

  // Serves requests until the request channel is closed.
  void loop();

 private:
  struct pendRequest {
    dialRequest req;
    DialError err;
    // Keys of the addresses whose outcome the request still waits for.
    std::unordered_set<std::string> addrs;
  };
  struct addrDial {
    multiaddr::Multiaddr addr;
    // The context of the request that first asked for the address; its dial runs under it.
    base::Context ctx;
    std::shared_ptr<Conn> conn;
    std::optional<base::Error> err;
    bool dialed = false;
    base::Time createdAt;
    base::Duration dialRankingDelay{};
    // Until when a reported handshake progress holds back further dials.
    std::optional<base::Time> expectedTCPUpgradeTime;
  };

  void handleRequest(dialRequest req);
  void handleTimer();
  void handleUpdate(network::DialUpdate update);
  void dispatchError(const std::shared_ptr<addrDial>& ad, const base::Error& err);
  [[nodiscard]] std::vector<network::AddrDelay> rankAddrs(
      std::span<const multiaddr::Multiaddr> addrs, bool simConnect) const;
  void reply(const dialRequest& req, std::shared_ptr<Conn> conn);
  void replyError(const dialRequest& req, const base::Error& err);
  void schedule();

  Swarm& s_;
  const peer::ID peer_;
  const std::shared_ptr<DialRequestChan> reqch_;
  std::list<pendRequest> pendingRequests_;
  std::unordered_map<std::string, std::shared_ptr<addrDial>> trackedDials_;
  const std::shared_ptr<DialUpdateChan> resch_ = std::make_shared<DialUpdateChan>(0);
  bool connected_ = false;
  base::Clock& cl_;

  dialQueue dq_;
  int dialsInFlight_ = 0;
  int totalDials_ = 0;
  base::Time startTime_;
  base::Timer timer_;
};

// The key under which a dial worker tracks an address: its encoded bytes.
[[nodiscard]] std::string addrKey(const multiaddr::Multiaddr& addr);

}  // namespace p2p::swarm
