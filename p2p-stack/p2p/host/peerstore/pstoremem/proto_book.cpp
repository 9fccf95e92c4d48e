/*
 * Stores a set of protocols for each peer in a segmented hash map. An operation finds the peer's
 * segment and works under that segment's lock alone, shared for reading and exclusive for
 * changing, so no two locks are held together and peers in different segments do not wait for each
 * other. Readers get copies, which stay valid after the lock is released.
 */
#include "p2p-stack/p2p/host/peerstore/pstoremem/proto_book.h"

#include <mutex>
#include <shared_mutex>

namespace p2p::pstoremem {

// The error is allocated once and not deleted, so the reference stays usable even while other
// static objects are being destroyed.
const base::Error& kErrTooManyProtocols = *new base::Error("too many protocols");

// An ID ending in byte 0x2a goes to segment 42. A byte is at most 255, so the index fits the 256
// segments; the empty case is split off because back() on an empty span is undefined.
size_t memoryProtoBook::SegmentIndex(const peer::ID& p) {
  const base::ByteSpan bytes = p.Bytes();
  return bytes.empty() ? 0 : bytes.back();
}

base::Result<void> memoryProtoBook::SetProtocols(const peer::ID& p,
                                                 std::span<const peerstore::ProtocolID> protos) {
  // Checked before the old set is touched, so a refusal changes nothing. Repetitions count: 129
  // copies of one name are refused although they would collapse to one.
  if (protos.size() > maxProtos) return std::unexpected(kErrTooManyProtocols);
  protoSegment& s = Segment(p);
  std::unique_lock lock(s.mu);
  s.protocols[p] = std::unordered_set<peerstore::ProtocolID>(protos.begin(), protos.end());
  return {};
}

base::Result<void> memoryProtoBook::AddProtocols(const peer::ID& p,
                                                 std::span<const peerstore::ProtocolID> protos) {
  protoSegment& s = Segment(p);
  std::unique_lock lock(s.mu);
  auto& set = s.protocols[p];
  // Counted before collapsing repetitions, as a caller cannot know which are already present.
  if (set.size() + protos.size() > maxProtos) return std::unexpected(kErrTooManyProtocols);
  set.insert(protos.begin(), protos.end());
  return {};
}

std::vector<peerstore::ProtocolID> memoryProtoBook::GetProtocols(const peer::ID& p) const {
  const protoSegment& s = Segment(p);
  std::shared_lock lock(s.mu);
  auto it = s.protocols.find(p);
  if (it == s.protocols.end()) return {};
  return std::vector<peerstore::ProtocolID>(it->second.begin(), it->second.end());
}

void memoryProtoBook::RemoveProtocols(const peer::ID& p,
                                      std::span<const peerstore::ProtocolID> protos) {
  protoSegment& s = Segment(p);
  std::unique_lock lock(s.mu);
  auto it = s.protocols.find(p);
  if (it == s.protocols.end()) return;
  for (const auto& proto : protos) it->second.erase(proto);
  // An absent entry reads the same as an empty set, so dropping it only frees the space.
  if (it->second.empty()) s.protocols.erase(it);
}

std::vector<peerstore::ProtocolID> memoryProtoBook::SupportsProtocols(
    const peer::ID& p, std::span<const peerstore::ProtocolID> protos) const {
  const protoSegment& s = Segment(p);
  std::shared_lock lock(s.mu);
  std::vector<peerstore::ProtocolID> supported;
  auto it = s.protocols.find(p);
  if (it == s.protocols.end()) return supported;
  // Walking the caller's list rather than the set gives the result the caller's order, repetitions
  // included.
  for (const auto& proto : protos) {
    if (it->second.contains(proto)) supported.push_back(proto);
  }
  return supported;
}

peerstore::ProtocolID memoryProtoBook::FirstSupportedProtocol(
    const peer::ID& p, std::span<const peerstore::ProtocolID> protos) const {
  const protoSegment& s = Segment(p);
  std::shared_lock lock(s.mu);
  auto it = s.protocols.find(p);
  if (it == s.protocols.end()) return {};
  // The caller's order is the preference: the earliest listed match wins.
  for (const auto& proto : protos) {
    if (it->second.contains(proto)) return proto;
  }
  return {};
}

void memoryProtoBook::RemovePeer(const peer::ID& p) {
  protoSegment& s = Segment(p);
  std::unique_lock lock(s.mu);
  s.protocols.erase(p);
}

base::Result<std::unique_ptr<memoryProtoBook>> NewProtoBook(std::span<const ProtoBookOption> opts) {
  auto book = std::make_unique<memoryProtoBook>();
  // Options run in order on a book nobody else can reach yet; the first failure destroys it and
  // returns the error.
  for (const ProtoBookOption& opt : opts) {
    if (auto applied = opt(*book); !applied) return std::unexpected(std::move(applied).error());
  }
  return book;
}

}  // namespace p2p::pstoremem
