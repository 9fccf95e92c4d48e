#pragma once

// Server mode: answers the DHT requests of other peers from the routing table and the store.

#include <atomic>
#include <functional>
#include <optional>
#include <vector>

#include "base/result.h"
#include "p2p-stack/core/network/mux.h"
#include "p2p-stack/p2p/kademlia/message.h"
#include "p2p-stack/p2p/kademlia/routing_table.h"
#include "p2p-stack/p2p/kademlia/store.h"

namespace p2p::kademlia {

// The known addresses of a peer (the host's peerstore in production).
using AddrBook = std::function<std::vector<multiaddr::Multiaddr>(const peer::ID&)>;

// Thread-safe: streams of several peers may be served at once. `table` and `store` outlive it.
class Server {
 public:
  Server(RoutingTable& table, Store& store, AddrBook addrs);

  // The answer to one request from `from`, or an error (counted) for a request that cannot be
  // answered: a PUT_VALUE whose record does not match its key, say, or one the store refuses.
  [[nodiscard]] base::Result<pb::Message> Handle(const peer::ID& from, const pb::Message& req);
  // Answers requests read from `stream` until it ends; the first malformed, oversized or
  // refused request ends it with that error.
  [[nodiscard]] base::Result<void> Serve(network::MuxedStream& stream, const peer::ID& from);
  [[nodiscard]] uint64_t Refusals() const { return refusals_.load(); }

 private:
  [[nodiscard]] pb::Message::Peer Entry(const peer::ID& id,
                                        pb::Message::ConnectionType connection) const;
  void AddCloserPeers(pb::Message& resp, const std::string& key, const peer::ID& from) const;

  RoutingTable& table_;
  Store& store_;
  const AddrBook addrs_;
  std::atomic<uint64_t> refusals_{0};
};

}  // namespace p2p::kademlia
