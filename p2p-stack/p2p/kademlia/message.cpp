/*
 * Turns DHT messages into framed protobuf bytes and back, and peer entries into the address type
 * used elsewhere. Reading parses one frame and then runs the bounds checks, so a message returned
 * with success has passed them; writing applies none. The two peer conversions work on single
 * fields: the one from protobuf drops what fails to parse, the other copies ID and address bytes
 * as they are.
 */
#include "p2p-stack/p2p/kademlia/message.h"

#include <fmt/format.h>

namespace p2p::kademlia {
namespace {

base::Result<void> CheckSize(std::string_view what, size_t size, size_t max) {
  if (size <= max) return {};
  return std::unexpected(base::Error(fmt::format("{} of {} exceeds {}", what, size, max)));
}

// Checks the list length before walking it, so the loop sees at most kMaxPeersPerMessage entries.
// `what` names the list in the error, but an address overflow reads the same for either list.
base::Result<void> CheckPeers(std::string_view what,
                              const google::protobuf::RepeatedPtrField<pb::Message::Peer>& peers) {
  if (auto r = CheckSize(what, static_cast<size_t>(peers.size()), kMaxPeersPerMessage); !r)
    return r;
  for (const pb::Message::Peer& p : peers) {
    if (auto r =
            CheckSize("peer address count", static_cast<size_t>(p.addrs_size()), kMaxAddrsPerPeer);
        !r) {
      return r;
    }
  }
  return {};
}

}  // namespace

base::Result<void> CheckMessage(const pb::Message& msg) {
  // Proto3 enums are open: an unknown number survives parsing, so it has to be refused here.
  if (!pb::Message::MessageType_IsValid(msg.type())) {
    return std::unexpected(
        base::Error(fmt::format("unknown message type {}", static_cast<int>(msg.type()))));
  }
  if (auto r = CheckSize("key size", msg.key().size(), kMaxKeySize); !r) return r;
  if (msg.has_record()) {
    if (auto r = CheckSize("record key size", msg.record().key().size(), kMaxKeySize); !r) return r;
    if (auto r = CheckSize("record value size", msg.record().value().size(), kMaxValueSize); !r) {
      return r;
    }
  }
  if (auto r = CheckPeers("closer peer count", msg.closerpeers()); !r) return r;
  return CheckPeers("provider peer count", msg.providerpeers());
}

base::Result<void> ReadMessage(circuitv2::DelimitedReader& reader, pb::Message& msg) {
  // When the check fails, `msg` already holds the parsed data, so callers must look at the result
  // first.
  if (auto r = reader.ReadMsg(msg); !r) return r;
  return CheckMessage(msg);
}

base::Result<void> WriteMessage(circuitv2::DelimitedWriter& writer, const pb::Message& msg) {
  return writer.WriteMsg(msg);
}

std::vector<peer::AddrInfo> PeersFromPb(
    const google::protobuf::RepeatedPtrField<pb::Message::Peer>& peers) {
  std::vector<peer::AddrInfo> out;
  for (const pb::Message::Peer& p : peers) {
    peer::AddrInfo info;
    // An ID that parses to no bytes is skipped too, while a peer whose addresses all fail is kept
    // with an empty list.
    if (!info.ID.Unmarshal(base::AsSpan(p.id())) || info.ID.Bytes().empty()) continue;
    for (const std::string& bytes : p.addrs()) {
      if (auto addr = multiaddr::Multiaddr::FromBytes(base::AsSpan(bytes))) {
        info.Addrs.push_back(std::move(*addr));
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

pb::Message::Peer PeerToPb(const peer::AddrInfo& info, pb::Message::ConnectionType connection) {
  pb::Message::Peer p;
  p.set_id(base::AsString(info.ID.Bytes()));
  for (const multiaddr::Multiaddr& addr : info.Addrs) {
    const base::Bytes bytes = addr.Bytes();
    p.add_addrs(std::string(bytes.begin(), bytes.end()));
  }
  p.set_connection(connection);
  return p;
}

}  // namespace p2p::kademlia
