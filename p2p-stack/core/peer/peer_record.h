#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/sync.h"
#include "p2p-stack/core/peer/addr_info.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/core/record/record.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace peer::pb {
class PeerRecord;
}  // namespace peer::pb

namespace p2p::peer {

// The signature domain and payload type of peer records.
inline constexpr std::string_view kPeerRecordEnvelopeDomain = "libp2p-peer-record";
inline const base::Bytes& kPeerRecordEnvelopePayloadType = *new base::Bytes{0x03, 0x01};

// A peer's own list of addresses; of two records of one peer the one with the higher Seq is the
// newer. Registered as the record type of payload type 0x03 0x01 (linking this file in does it).
class PeerRecord final : public record::Record {
 public:
  peer::ID PeerID;
  std::vector<multiaddr::Multiaddr> Addrs;
  uint64_t Seq = 0;

  [[nodiscard]] base::Bytes Codec() const override { return kPeerRecordEnvelopePayloadType; }
  [[nodiscard]] std::string Domain() const override {
    return std::string(kPeerRecordEnvelopeDomain);
  }
  [[nodiscard]] base::Result<base::Bytes> MarshalRecord() const override;
  // On failure this record is left unchanged.
  [[nodiscard]] base::Result<void> UnmarshalRecord(base::ByteSpan data) override;

  // Same ID, Seq and addresses in the same order; a missing record equals none.
  [[nodiscard]] bool Equal(const PeerRecord* other) const;
  [[nodiscard]] ::peer::pb::PeerRecord ToProtobuf() const;
};

// A record of the peer's ID and addresses with the next TimestampSeq.
[[nodiscard]] PeerRecord PeerRecordFromAddrInfo(AddrInfo info);
// Fails only on an ID that is not a multihash; an address that does not parse is left out.
[[nodiscard]] base::Result<PeerRecord> PeerRecordFromProtobuf(const ::peer::pb::PeerRecord& msg);

// Hands out strictly increasing sequence numbers taken from a wall clock (nanoseconds since the
// Unix epoch): when the clock has not moved past the last number (same tick, or it stepped
// back), the last number plus one. Thread-safe.
class TimestampSequence {
 public:
  using WallNanos = std::function<uint64_t()>;
  explicit TimestampSequence(WallNanos now) : now_(std::move(now)) {}
  [[nodiscard]] uint64_t Next();

 private:
  WallNanos now_;
  base::Mutex mu_;
  uint64_t last_ = 0;
};

// The process-wide sequence on the system clock: numbers rise within one run, and are normally
// later than those of earlier runs.
[[nodiscard]] uint64_t TimestampSeq();

}  // namespace p2p::peer
