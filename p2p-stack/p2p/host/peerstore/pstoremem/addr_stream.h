#pragma once

#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/sync.h"
#include "base/task.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/multiaddr/multiaddr.h"
#include "p2p-stack/p2p/host/peerstore/peerstore.h"

namespace p2p::pstoremem {

// Orders the first addresses of a stream by how cheap they are to dial: loopback addresses
// that need no TCP connection first, then loopback TCP addresses, then other non-TCP addresses,
// and last other TCP addresses (descending by byte form). A TCP address is exactly an IP or DNS
// component followed by tcp.
void SortAddrList(std::vector<multiaddr::Multiaddr>& addrs);

// The subscriptions to peers' addresses. Each subscription has a task of its own that lives
// until the subscriber's context ends; destroying the manager ends the ones still running.
class AddrSubManager {
 public:
  AddrSubManager() = default;
  ~AddrSubManager();
  AddrSubManager(const AddrSubManager&) = delete;
  AddrSubManager& operator=(const AddrSubManager&) = delete;

  // A stream that first delivers `initial` (in the order of SortAddrList), then every address
  // broadcast for the peer, each byte form at most once; closed once `ctx` ends.
  [[nodiscard]] peerstore::AddrChan AddrStream(const base::Context& ctx, const peer::ID& p,
                                               std::vector<multiaddr::Multiaddr> initial);
  // Hands `addr` to each of the peer's subscriptions in turn; waits for each one's task to take
  // it, or for that subscription's end.
  void BroadcastAddr(const peer::ID& p, const multiaddr::Multiaddr& addr);

 private:
  struct addrSub {
    addrSub(base::Context c, base::CancelFunc f) : ctx(std::move(c)), cancel(std::move(f)) {}
    base::Chan<multiaddr::Multiaddr> pubch{0};
    base::Context ctx;
    base::CancelFunc cancel;
  };
  void Run(const base::Context& ctx, const peer::ID& p, const std::shared_ptr<addrSub>& sub,
           std::vector<multiaddr::Multiaddr> initial, const peerstore::AddrChan& out);
  void RemoveSub(const peer::ID& p, const addrSub* sub);

  base::RWMutex mu_;
  std::unordered_map<peer::ID, std::vector<std::shared_ptr<addrSub>>> subs_;
  base::Mutex tasks_mu_;
  std::list<std::unique_ptr<base::Task>> tasks_;
};

}  // namespace p2p::pstoremem
