/*
 * Answers DHT requests from the routing table, the record store and an address lookup passed in by
 * the caller. Serve loops over one stream, reading a bounds-checked request, passing it to Handle
 * and writing the answer, until the stream ends or a step fails. Handle picks the answer by
 * request type; lookups also carry the closest peers we know, so the asker can continue elsewhere.
 */
#include "p2p-stack/p2p/kademlia/server.h"

#include <fmt/format.h>

namespace p2p::kademlia {

Server::Server(RoutingTable& table, Store& store, AddrBook addrs)
    : table_(table), store_(store), addrs_(std::move(addrs)) {}

pb::Message::Peer Server::Entry(const peer::ID& id, pb::Message::ConnectionType connection) const {
  // Our answers keep the bounds we hold others to.
  std::vector<multiaddr::Multiaddr> addrs = addrs_(id);
  if (addrs.size() > kMaxAddrsPerPeer) addrs.resize(kMaxAddrsPerPeer);
  return PeerToPb(peer::AddrInfo{id, std::move(addrs)}, connection);
}

void Server::AddCloserPeers(pb::Message& resp, const std::string& key, const peer::ID& from) const {
  // The asker knows itself: it gets the nearest others.
  for (const peer::ID& id : table_.NearestPeers(KeyFor(base::AsSpan(key)), kBucketSize + 1)) {
    if (id == from) continue;
    if (static_cast<size_t>(resp.closerpeers_size()) == kBucketSize) break;
    *resp.add_closerpeers() = Entry(id, pb::Message::CONNECTED);
  }
}

base::Result<pb::Message> Server::Handle(const peer::ID& from, const pb::Message& req) {
  // Counts the refusal and builds the error in one place, so every refusing branch below is
  // counted once.
  auto refuse = [&](std::string why) -> base::Result<pb::Message> {
    ++refusals_;
    return std::unexpected(base::Error(std::move(why)));
  };
  pb::Message resp;
  resp.set_type(req.type());
  resp.set_key(req.key());
  switch (req.type()) {
    case pb::Message::PING:
      return resp;
    case pb::Message::FIND_NODE:
      AddCloserPeers(resp, req.key(), from);
      return resp;
    case pb::Message::GET_VALUE:
      // Without a stored value the answer has no record, and the asker gets closer peers either
      // way.
      if (auto value = store_.GetValue(req.key())) {
        resp.mutable_record()->set_key(req.key());
        resp.mutable_record()->set_value(*value);
      }
      AddCloserPeers(resp, req.key(), from);
      return resp;
    case pb::Message::PUT_VALUE:
      // The key appears in both request and record; they must agree and be non-empty before the
      // store sees the value.
      if (!req.has_record() || req.record().key() != req.key() || req.key().empty()) {
        return refuse("record does not match its key");
      }
      if (auto put = store_.PutValue(req.key(), req.record().value(), from); !put) {
        return refuse(put.error().Message());
      }
      // The answer echoes the request, as a confirmation.
      return req;
    case pb::Message::ADD_PROVIDER:
      // Only the sender may announce itself: another peer's ID would let it fill the
      // provider lists in a victim's name.
      for (const peer::AddrInfo& p : PeersFromPb(req.providerpeers())) {
        // Entries for other IDs are passed over without an error, so the request is still
        // answered. The store receives `from`, not the addresses in the entry.
        if (p.ID != from) continue;
        if (req.key().empty()) return refuse("provider announcement without a key");
        if (auto added = store_.AddProvider(req.key(), from); !added) {
          return refuse(added.error().Message());
        }
      }
      return resp;
    case pb::Message::GET_PROVIDERS:
      for (const peer::ID& id : store_.GetProviders(req.key())) {
        *resp.add_providerpeers() = Entry(id, pb::Message::CAN_CONNECT);
      }
      AddCloserPeers(resp, req.key(), from);
      return resp;
    default:
      // Serve's ReadMessage already refuses undefined types; this covers direct calls to Handle,
      // which does not run CheckMessage.
      return refuse(fmt::format("unknown message type {}", static_cast<int>(req.type())));
  }
}

base::Result<void> Server::Serve(network::MuxedStream& stream, const peer::ID& from) {
  circuitv2::DelimitedReader reader(stream, kMaxMessageSize);
  circuitv2::DelimitedWriter writer(stream);
  for (;;) {
    pb::Message req;
    if (auto r = ReadMessage(reader, req); !r) {
      // End of stream is the normal way for a peer to finish, so it counts as success and not as a
      // refusal.
      if (r.error().Is(base::kEOF)) return {};
      ++refusals_;
      return r;
    }
    auto resp = Handle(from, req);
    // Not counted here, since Handle has already done so. The error ends the loop, and the peer is
    // sent no answer to that request.
    if (!resp) return std::unexpected(resp.error());
    if (auto w = WriteMessage(writer, *resp); !w) return w;
  }
}

}  // namespace p2p::kademlia
