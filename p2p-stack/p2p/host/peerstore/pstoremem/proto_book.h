#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "p2p-stack/p2p/host/peerstore/peerstore.h"

namespace p2p::pstoremem {

// "too many protocols": the one error of the protocol book.
extern const base::Error& kErrTooManyProtocols;

class memoryProtoBook;
// An option of NewProtoBook; the node passes none.
using ProtoBookOption = std::function<base::Result<void>(memoryProtoBook&)>;

// The protocols each peer speaks, at most maxProtos per peer. Peers are spread over 256
// segments by the last byte of their ID, each with its own lock.
class memoryProtoBook {
 public:
  static constexpr size_t maxProtos = 128;

  [[nodiscard]] base::Result<void> AddProtocols(const peer::ID& p,
                                                std::span<const peerstore::ProtocolID> protos);
  // "" when the peer speaks none of them.
  [[nodiscard]] peerstore::ProtocolID FirstSupportedProtocol(
      const peer::ID& p, std::span<const peerstore::ProtocolID> protos) const;
  [[nodiscard]] std::vector<peerstore::ProtocolID> GetProtocols(const peer::ID& p) const;
  void RemovePeer(const peer::ID& p);
  void RemoveProtocols(const peer::ID& p, std::span<const peerstore::ProtocolID> protos);
  [[nodiscard]] base::Result<void> SetProtocols(const peer::ID& p,
                                                std::span<const peerstore::ProtocolID> protos);
  [[nodiscard]] std::vector<peerstore::ProtocolID> SupportsProtocols(
      const peer::ID& p, std::span<const peerstore::ProtocolID> protos) const;

 private:
  struct protoSegment {
    mutable base::RWMutex mu;
    std::unordered_map<peer::ID, std::unordered_set<peerstore::ProtocolID>> protocols;
  };
  // The empty ID, which names no peer, falls in segment 0.
  [[nodiscard]] static size_t SegmentIndex(const peer::ID& p);
  [[nodiscard]] protoSegment& Segment(const peer::ID& p) { return segments_[SegmentIndex(p)]; }
  [[nodiscard]] const protoSegment& Segment(const peer::ID& p) const {
    return segments_[SegmentIndex(p)];
  }

  std::array<protoSegment, 256> segments_;
};

[[nodiscard]] base::Result<std::unique_ptr<memoryProtoBook>> NewProtoBook(
    std::span<const ProtoBookOption> opts = {});

}  // namespace p2p::pstoremem
