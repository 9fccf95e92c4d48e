/*
 * Combines the address, key, protocol, metadata and latency stores into one peerstore object.
 * NewPeerstore sorts the options by the book they configure, builds the two configurable books and
 * passes their ownership to the object. After that most calls go straight to a single part, which
 * returns its own result. Peers, Close and RemovePeer hold logic of their own, because they merge
 * results, build an error text or touch several parts.
 */
#include "p2p-stack/p2p/host/peerstore/pstoremem/peerstore.h"

#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "p2p-stack/p2p/host/peerstore/pstoremem/key_book.h"
#include "p2p-stack/p2p/host/peerstore/pstoremem/peer_metadata.h"

namespace p2p::pstoremem {
namespace {

namespace ma = p2p::multiaddr;
using peerstore::ProtocolID;

// Holds no lock itself, so a call that reaches several parts is not atomic as a whole: another
// thread can see the state between two of its steps.
class pstoremem final : public peerstore::Peerstore, public peerstore::CertifiedAddrBook {
 public:
  pstoremem(std::unique_ptr<memoryAddrBook> addr_book, std::unique_ptr<memoryProtoBook> proto_book)
      : metrics_(peerstore::NewMetrics()),
        addrBook_(std::move(addr_book)),
        protoBook_(std::move(proto_book)) {}

  void AddAddr(const peer::ID& p, const ma::Multiaddr& addr, base::Duration ttl) override {
    addrBook_->AddAddr(p, addr, ttl);
  }
  void AddAddrs(const peer::ID& p, std::span<const ma::Multiaddr> addrs,
                base::Duration ttl) override {
    addrBook_->AddAddrs(p, addrs, ttl);
  }
  base::Result<void> AddPrivKey(const peer::ID& p, crypto::PrivKeyPtr key) override {
    return keyBook_.AddPrivKey(p, std::move(key));
  }
  base::Result<void> AddProtocols(const peer::ID& p, std::span<const ProtocolID> protos) override {
    return protoBook_->AddProtocols(p, protos);
  }
  base::Result<void> AddPubKey(const peer::ID& p, crypto::PubKeyPtr key) override {
    return keyBook_.AddPubKey(p, std::move(key));
  }
  peerstore::AddrChan AddrStream(const base::Context& ctx, const peer::ID& p) override {
    return addrBook_->AddrStream(ctx, p);
  }
  std::vector<ma::Multiaddr> Addrs(const peer::ID& p) const override { return addrBook_->Addrs(p); }
  void ClearAddrs(const peer::ID& p) override { addrBook_->ClearAddrs(p); }

  // An address book failure is turned into text, quoted and wrapped. A message of "x" ends up as:
  // failed while closing peerstore; err(s): ["addressbook error: x"].
  base::Result<void> Close() override {
    // Of the parts only the address book has anything to close.
    std::vector<std::string> failures;
    if (auto closed = addrBook_->Close(); !closed) {
      failures.push_back(fmt::format("addressbook error: {}", closed.error().Message()));
    }
    if (failures.empty()) return {};
    std::string quoted;
    for (const std::string& f : failures) {
      // The {:?} format adds the quotes and escapes special characters, so entries stay
      // distinguishable within the brackets; the space goes only before entries after the first.
      quoted += fmt::format("{}{:?}", quoted.empty() ? "" : " ", f);
    }
    return std::unexpected(
        base::Error(fmt::format("failed while closing peerstore; err(s): [{}]", quoted)));
  }

  // Storing metadata cannot report a failure, so the result the interface asks for is always
  // success.
  base::Result<void> Put(const peer::ID& p, const std::string& key, std::any value) override {
    metadata_.Put(p, key, std::move(value));
    return {};
  }

  base::Result<ProtocolID> FirstSupportedProtocol(
      const peer::ID& p, std::span<const ProtocolID> protos) const override {
    return protoBook_->FirstSupportedProtocol(p, protos);
  }
  base::Result<std::any> Get(const peer::ID& p, const std::string& key) const override {
    return metadata_.Get(p, key);
  }
  base::Result<std::vector<ProtocolID>> GetProtocols(const peer::ID& p) const override {
    return protoBook_->GetProtocols(p);
  }
  base::Duration LatencyEWMA(const peer::ID& p) const override { return metrics_->LatencyEWMA(p); }

  peer::AddrInfo PeerInfo(const peer::ID& p) const override {
    return peer::AddrInfo{.ID = p, .Addrs = addrBook_->Addrs(p)};
  }

  // Merges the peers that have keys with those that have addresses. Keys for A and B with
  // addresses for B and C give A, B, C. A peer known only by its protocols, metadata or latency is
  // not listed. The two books are asked one after the other, so the list is not a snapshot of a
  // single moment.
  peer::IDSlice Peers() const override {
    peer::IDSlice peers = keyBook_.PeersWithKeys();
    std::unordered_set<peer::ID> seen(peers.begin(), peers.end());
    for (peer::ID& p : addrBook_->PeersWithAddrs()) {
      // The insert copies the ID into the set, which leaves p intact to be moved into the result
      // afterwards.
      if (seen.insert(p).second) peers.push_back(std::move(p));
    }
    return peers;
  }

  peer::IDSlice PeersWithAddrs() const override { return addrBook_->PeersWithAddrs(); }
  peer::IDSlice PeersWithKeys() const override { return keyBook_.PeersWithKeys(); }
  crypto::PrivKeyPtr PrivKey(const peer::ID& p) const override { return keyBook_.PrivKey(p); }
  // Not const, unlike PrivKey, because the key book may store a key it has extracted from the ID.
  crypto::PubKeyPtr PubKey(const peer::ID& p) override { return keyBook_.PubKey(p); }

  void RecordLatency(const peer::ID& p, base::Duration sample) override {
    metrics_->RecordLatency(p, sample);
  }

  // Clears keys, protocols, metadata and latency, but leaves the address book alone. The peer's
  // addresses therefore stay, and it can still appear in Peers through them; ClearAddrs is the
  // separate call for those.
  void RemovePeer(const peer::ID& p) override {
    keyBook_.RemovePeer(p);
    protoBook_->RemovePeer(p);
    metadata_.RemovePeer(p);
    metrics_->RemovePeer(p);
  }

  base::Result<void> RemoveProtocols(const peer::ID& p,
                                     std::span<const ProtocolID> protos) override {
    // The protocol book's call yields nothing that is passed on, so callers see success here
    // whether or not the peer had these protocols.
    protoBook_->RemoveProtocols(p, protos);
    return {};
  }
  void SetAddr(const peer::ID& p, const ma::Multiaddr& addr, base::Duration ttl) override {
    addrBook_->SetAddr(p, addr, ttl);
  }
  void SetAddrs(const peer::ID& p, std::span<const ma::Multiaddr> addrs,
                base::Duration ttl) override {
    addrBook_->SetAddrs(p, addrs, ttl);
  }
  base::Result<void> SetProtocols(const peer::ID& p, std::span<const ProtocolID> protos) override {
    return protoBook_->SetProtocols(p, protos);
  }
  base::Result<std::vector<ProtocolID>> SupportsProtocols(
      const peer::ID& p, std::span<const ProtocolID> protos) const override {
    return protoBook_->SupportsProtocols(p, protos);
  }
  void UpdateAddrs(const peer::ID& p, base::Duration old_ttl, base::Duration new_ttl) override {
    addrBook_->UpdateAddrs(p, old_ttl, new_ttl);
  }

  base::Result<bool> ConsumePeerRecord(record::EnvelopePtr envelope, base::Duration ttl) override {
    return addrBook_->ConsumePeerRecord(std::move(envelope), ttl);
  }
  record::EnvelopePtr GetPeerRecord(const peer::ID& p) const override {
    return addrBook_->GetPeerRecord(p);
  }

 private:
  // The key book and metadata are plain members that take no options. The address and protocol
  // books come in ready-made through the constructor, as building them depends on options and the
  // latter can fail.
  std::unique_ptr<peerstore::Metrics> metrics_;
  memoryKeyBook keyBook_;
  std::unique_ptr<memoryAddrBook> addrBook_;
  std::unique_ptr<memoryProtoBook> protoBook_;
  memoryPeerMetadata metadata_;
};

}  // namespace

// Options of both kinds may be mixed in one list; each kind keeps its relative order. Address
// option A1, protocol option P1 and address option A2 become the lists A1, A2 and P1.
base::Result<std::unique_ptr<peerstore::Peerstore>> NewPeerstore(std::span<const Option> opts) {
  std::vector<AddrBookOption> addr_opts;
  std::vector<ProtoBookOption> proto_opts;
  for (const Option& opt : opts) {
    // An option holds one of two callable types, and the generic lambda tests whichever is present
    // for being empty. This happens before a book is built, so the early return has nothing to
    // undo.
    const bool missing = std::visit([](const auto& fn) { return !fn; }, opt);
    if (missing) return std::unexpected(base::Error("unexpected peer store option: <nil>"));
    if (const auto* a = std::get_if<AddrBookOption>(&opt)) addr_opts.push_back(*a);
    if (const auto* p = std::get_if<ProtoBookOption>(&opt)) proto_opts.push_back(*p);
  }
  auto addr_book = NewAddrBook(addr_opts);
  auto proto_book = NewProtoBook(proto_opts);
  // The address book already exists at this point, so it is closed before leaving. Its own close
  // result is dropped, and the caller gets the protocol book's error, which is the reason for the
  // failure.
  if (!proto_book) {
    (void)addr_book->Close();
    return std::unexpected(std::move(proto_book).error());
  }
  return std::make_unique<pstoremem>(std::move(addr_book), std::move(*proto_book));
}

}  // namespace p2p::pstoremem
