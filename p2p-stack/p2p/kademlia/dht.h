#pragma once

// The DHT on a host: server mode on the host's streams, the routing table fed by identify, and
// the lookups the planes use (bootstrap, FindPeer).

#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"
#include "p2p-stack/core/event/bus.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/routing/query.h"
#include "p2p-stack/p2p/kademlia/lookup.h"
#include "p2p-stack/p2p/kademlia/server.h"

namespace p2p::kademlia {

struct Options {
  size_t concurrency = kConcurrency;
  StoreLimits limits = {};
  base::Clock* clock = nullptr;  // nullptr: the real clock
  // Where records are kept, on the same clock; it outlives the DHT. nullptr: an in-memory store
  // of the DHT's own, with `limits`.
  Store* store = nullptr;
};

// Thread-safe. Holds the host; `Close` (or the destructor) stops serving and feeding.
class DHT final : public routing::PeerRouting {
 public:
  // Serves kProtocolID on `h`, adds to the routing table each peer that identify shows
  // speaking it (and removes it once it is no longer connected), and collects the store's garbage
  // every kGCInterval, until `ctx` ends or Close.
  [[nodiscard]] static base::Result<std::unique_ptr<DHT>> New(const base::Context& ctx,
                                                              std::shared_ptr<host::Host> h,
                                                              Options options = {});
  ~DHT() override;
  DHT(const DHT&) = delete;
  DHT& operator=(const DHT&) = delete;

  // Connects to `peers` (those that fail are skipped), then looks up our own ID from them and
  // the peers already in the table, which fills the buckets near us with the peers the answers
  // name. Also the refresh of a joined table. Fails only when there is no peer to ask.
  [[nodiscard]] base::Result<void> Bootstrap(const base::Context& ctx,
                                             const std::vector<peer::AddrInfo>& peers);
  // The addresses of `p`: those of a connected peer from the peerstore, else a lookup's.
  [[nodiscard]] base::Result<peer::AddrInfo> FindPeer(const base::Context& ctx,
                                                      const peer::ID& p) override;
  void Close();

  [[nodiscard]] RoutingTable& Table() { return table_; }
  [[nodiscard]] Store& Records() { return store_; }
  [[nodiscard]] Server& Responder() { return server_; }

 private:
  class HostQuerier;
  DHT(std::shared_ptr<host::Host> h, Options options, std::unique_ptr<Store> own_store);
  void Feed(const base::Context& ctx, event::Subscription& sub);
  void CollectGarbage(const base::Context& ctx);
  [[nodiscard]] std::vector<peer::AddrInfo> Seeds(const Key& target) const;

  const std::shared_ptr<host::Host> host_;
  const Options options_;
  base::Clock& clock_;
  RoutingTable table_;
  const std::unique_ptr<Store> own_store_;
  Store& store_;
  Server server_;
  std::unique_ptr<HostQuerier> querier_;
  std::unique_ptr<event::Subscription> sub_;
  // Last: stopped before what they touch.
  std::unique_ptr<base::Task> feeder_;
  std::unique_ptr<base::Task> collector_;
};

}  // namespace p2p::kademlia
