/*
 * Ties a host to a routing table, a record store and a server: inbound streams go to the server,
 * host events keep the table current, and lookups take their first peers from that table. New
 * starts the feed and collection tasks before it sets the stream handler, so a stream finds
 * everything it uses in place. Bootstrap and FindPeer run on the caller's thread and hand Lookup a
 * querier that opens host streams. Close takes the handler away first, then ends the subscription
 * and the two tasks.
 */
#include "p2p-stack/p2p/kademlia/dht.h"

#include <algorithm>

#include "base/timer.h"

#include "p2p-stack/core/event/events.h"
#include "p2p-stack/p2p/host/peerstore/peerstore.h"

namespace p2p::kademlia {

// FIND_NODE over a fresh stream of the host for each query.
class DHT::HostQuerier final : public Querier {
 public:
  explicit HostQuerier(host::Host& h) : host_(h) {}

  base::Result<std::vector<peer::AddrInfo>> FindNode(const base::Context& ctx,
                                                     const peer::AddrInfo& to,
                                                     const std::string& key) override {
    // NewStream is given only the ID, so addresses learnt from an answer must reach the peerstore
    // first. The temporary TTL suits addresses that another peer merely reported.
    if (!to.Addrs.empty()) host_.Peerstore()->AddAddrs(to.ID, to.Addrs, peerstore::kTempAddrTTL);
    auto s = host_.NewStream(ctx, to.ID, {std::string(kProtocolID)});
    if (!s) return std::unexpected(s.error());
    network::Stream& stream = **s;
    // A cancelled lookup must not leave this thread blocked in a read.
    base::AfterFuncHandle stop = base::AfterFunc(ctx, [&stream] { (void)stream.Reset(); });
    pb::Message req;
    req.set_type(pb::Message::FIND_NODE);
    req.set_key(key);
    circuitv2::DelimitedWriter writer(stream);
    circuitv2::DelimitedReader reader(stream, kMaxMessageSize);
    pb::Message resp;
    // One result carries both steps: a failed write skips the read, and either failure still
    // passes through the cleanup below before it is returned.
    base::Result<void> r = WriteMessage(writer, req);
    if (r) r = ReadMessage(reader, resp);
    stop.Stop();
    (void)stream.Close();
    if (!r) return std::unexpected(r.error());
    return PeersFromPb(resp.closerpeers());
  }

 private:
  host::Host& host_;
};

// The initialisers rely on the declaration order in the class: host_ comes first because the
// table, server and querier read it (`h` is already moved from), and own_store_ comes before
// store_, which may refer to it. One of options.store and own_store must be non-null.
DHT::DHT(std::shared_ptr<host::Host> h, Options options, std::unique_ptr<Store> own_store)
    : host_(std::move(h)),
      options_(options),
      clock_(options.clock != nullptr ? *options.clock : base::RealClock()),
      table_(host_->ID()),
      own_store_(std::move(own_store)),
      store_(options.store != nullptr ? *options.store : *own_store_),
      server_(table_, store_,
              [ps = host_->Peerstore()](const peer::ID& id) { return ps->Addrs(id); }),
      querier_(std::make_unique<HostQuerier>(*host_)) {}

base::Result<std::unique_ptr<DHT>> DHT::New(const base::Context& ctx, std::shared_ptr<host::Host> h,
                                            Options options) {
  std::unique_ptr<Store> own_store;
  if (options.store == nullptr) {
    auto opened = Store::Open(options.clock != nullptr ? *options.clock : base::RealClock(), "",
                              options.limits);
    if (!opened) return std::unexpected(opened.error());
    own_store = std::move(*opened);
  }
  // The constructor is private, out of reach of std::make_unique. From here on an early error
  // return destroys `dht`, and its destructor's Close takes down what has been started so far.
  std::unique_ptr<DHT> dht(new DHT(std::move(h), options, std::move(own_store)));
  auto sub = dht->host_->EventBus()->Subscribe(
      {event::EventType::Of<event::EvtPeerIdentificationCompleted>(),
       event::EventType::Of<event::EvtPeerConnectednessChanged>()});
  if (!sub) return std::unexpected(sub.error());
  dht->sub_ = std::move(*sub);
  // The task keeps a bare pointer to the DHT. That holds because Close resets the task while the
  // members it uses are still alive.
  auto task = base::Task::Start([d = dht.get()](const base::Context& c) { d->Feed(c, *d->sub_); },
                                base::TaskOptions{.name = "kad-feed", .parent = ctx});
  if (!task) return std::unexpected(task.error());
  dht->feeder_ = std::move(*task);
  auto gc = base::Task::Start([d = dht.get()](const base::Context& c) { d->CollectGarbage(c); },
                              base::TaskOptions{.name = "kad-gc", .parent = ctx});
  if (!gc) return std::unexpected(gc.error());
  dht->collector_ = std::move(*gc);
  dht->host_->SetStreamHandler(std::string(kProtocolID),
                               [d = dht.get()](std::shared_ptr<network::Stream> s) {
                                 const peer::ID from = s->Conn()->RemotePeer();
                                 // A reset tells the remote side that the exchange failed, where a
                                 // plain close would look like a normal end.
                                 if (!d->server_.Serve(*s, from)) {
                                   (void)s->Reset();
                                   return;
                                 }
                                 (void)s->Close();
                               });
  return dht;
}

DHT::~DHT() { Close(); }

// Runs again from the destructor after an explicit call, which finds the task pointers already
// empty. sub_ is closed but kept, since Feed holds a reference to it until feeder_ is gone.
void DHT::Close() {
  host_->RemoveStreamHandler(std::string(kProtocolID));
  if (sub_) (void)sub_->Close();
  feeder_.reset();
  collector_.reset();
}

void DHT::CollectGarbage(const base::Context& ctx) {
  // Ticks come from the DHT's clock, so a test that passes a manual clock decides when a
  // collection happens.
  base::Ticker ticker(clock_, kGCInterval);
  // A failed collection is tried again at the next tick; expired entries are never served
  // meanwhile.
  while (ticker.Channel().Pop(ctx)) (void)store_.CollectGarbage(ctx);
}

// Sole consumer of the subscription, handling one event at a time in the order it pops them. It
// returns once Pop fails, for instance when the task's context ends.
void DHT::Feed(const base::Context& ctx, event::Subscription& sub) {
  for (;;) {
    auto ev = sub.Out().Pop(ctx);
    if (!ev) return;
    // The table holds connected peers only: a gone peer frees its slot for a replacement.
    if (const auto* changed = std::any_cast<event::EvtPeerConnectednessChanged>(&*ev)) {
      // A change to Connected adds nothing: whether the peer speaks the protocol is known only
      // from the identification event.
      if (changed->Connectedness != network::Connectedness::Connected) {
        table_.RemovePeer(changed->Peer);
      }
      continue;
    }
    const auto* done = std::any_cast<event::EvtPeerIdentificationCompleted>(&*ev);
    if (done == nullptr) continue;
    if (std::find(done->Protocols.begin(), done->Protocols.end(), kProtocolID) !=
        done->Protocols.end()) {
      table_.TryAddPeer(done->Peer);
    }
  }
}

std::vector<peer::AddrInfo> DHT::Seeds(const Key& target) const {
  std::vector<peer::AddrInfo> seeds;
  for (const peer::ID& id : table_.NearestPeers(target, kBucketSize)) {
    // A peer without stored addresses is still a seed; FindNode then leaves the peerstore as it is
    // and asks the host for a stream by ID alone.
    seeds.push_back(peer::AddrInfo{id, host_->Peerstore()->Addrs(id)});
  }
  return seeds;
}

base::Result<void> DHT::Bootstrap(const base::Context& ctx,
                                  const std::vector<peer::AddrInfo>& peers) {
  size_t connected = 0;
  for (const peer::AddrInfo& p : peers) {
    if (!host_->Connect(ctx, p)) continue;
    ++connected;
    // A bootstrap peer is asked even before identify has told us it serves the DHT.
    table_.TryAddPeer(p.ID);
  }
  // Peers that came by other ways (mDNS, relays) and that identify showed serving the DHT are in
  // the table already: they seed the lookup when no bootstrap peer answers.
  const std::string self = base::AsString(host_->ID().Bytes());
  // Seeds are ranked by the derived key, while Lookup takes the raw ID bytes and derives the same
  // key itself.
  auto seeds = Seeds(KeyFor(host_->ID()));
  // With an empty table, one unreachable peer in `peers` gives this error and an empty `peers`
  // gives the next one. With one peer already in the table, both cases go on to the lookup.
  if (seeds.empty() && connected == 0 && !peers.empty()) {
    return std::unexpected(base::Error("failed to connect to any bootstrap peer"));
  }
  if (seeds.empty()) return std::unexpected(base::Error("no peers to query"));
  auto r = Lookup(ctx, *querier_, seeds, self, LookupOptions{.concurrency = options_.concurrency});
  if (!r) return std::unexpected(r.error());
  // `closest` names only peers that answered, so those merely mentioned by others are not added
  // here. If every query failed it is empty, and Bootstrap still succeeds.
  for (const peer::AddrInfo& p : r->closest) table_.TryAddPeer(p.ID);
  return {};
}

base::Result<peer::AddrInfo> DHT::FindPeer(const base::Context& ctx, const peer::ID& p) {
  if (host_->Network()->Connectedness(p) == network::Connectedness::Connected) {
    auto addrs = host_->Peerstore()->Addrs(p);
    // A connected peer with no stored addresses falls through to the lookup, as an empty address
    // list would be of no use to the caller.
    if (!addrs.empty()) return peer::AddrInfo{p, std::move(addrs)};
  }
  auto seeds = Seeds(KeyFor(p));
  if (seeds.empty()) return std::unexpected(base::Error("no peers to query"));
  auto r = Lookup(ctx, *querier_, seeds, base::AsString(p.Bytes()),
                  LookupOptions{.concurrency = options_.concurrency, .target = p});
  if (!r) return std::unexpected(r.error());
  // The lookup itself succeeded: the nearest peers were asked and none named `p` with an address.
  if (!r->found) return std::unexpected(base::Error("routing: not found"));
  return *r->found;
}

}  // namespace p2p::kademlia
