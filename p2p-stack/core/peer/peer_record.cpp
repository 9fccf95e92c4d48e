/*
 * Builds peer records and converts them to and from the protobuf message that is their payload.
 * UnmarshalRecord parses the message and lets PeerRecordFromProtobuf fill a separate record, moved
 * into place only once that has succeeded; MarshalRecord goes the other way through ToProtobuf.
 * Records made from address info take their Seq from one process-wide sequence. A static
 * initialiser registers the type with the record code.
 */
#include "p2p-stack/core/peer/peer_record.h"

#include <chrono>
#include <mutex>

#include "base/clock.h"
#include "p2p-stack/core/crypto/handle_panic.h"
#include "p2p-stack/core/peer/pb/peer_record.pb.h"

namespace p2p::peer {
namespace {

namespace ma = p2p::multiaddr;

using base::AsSpan;
using base::AsString;

uint64_t SystemWallNanos() {
  const auto since_epoch = base::RealClock().WallNow().time_since_epoch();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

// Before main, so the type is known before any envelope is opened.
[[maybe_unused]] const bool kRegistered = [] {
  record::RegisterType(
      []() -> std::unique_ptr<record::Record> { return std::make_unique<PeerRecord>(); });
  return true;
}();

}  // namespace

uint64_t TimestampSequence::Next() {
  const uint64_t now = now_();
  std::lock_guard lock(mu_);
  // The clock is read before the lock is taken, so a thread may arrive with a time older than
  // last_; the second branch still gives it a higher number. With last_ at 100, a clock of 90 or
  // 100 gives 101 and one of 250 gives 250.
  last_ = now > last_ ? now : last_ + 1;
  return last_;
}

uint64_t TimestampSeq() {
  // Allocated once and never deleted, so code that runs during static destruction can still ask
  // for a number.
  static TimestampSequence& sequence = *new TimestampSequence(SystemWallNanos);
  return sequence.Next();
}

PeerRecord PeerRecordFromAddrInfo(AddrInfo info) {
  PeerRecord rec;
  rec.PeerID = std::move(info.ID);
  rec.Addrs = std::move(info.Addrs);
  rec.Seq = TimestampSeq();
  return rec;
}

base::Result<PeerRecord> PeerRecordFromProtobuf(const ::peer::pb::PeerRecord& msg) {
  PeerRecord rec;
  if (auto id = rec.PeerID.Unmarshal(AsSpan(msg.peer_id())); !id) {
    return std::unexpected(std::move(id).error());
  }
  for (const auto& info : msg.addresses()) {
    auto addr = ma::Multiaddr::FromBytes(AsSpan(info.multiaddr()));
    // Skipping an address makes the result shorter than the message, so converting it back need
    // not reproduce the bytes received.
    if (addr) rec.Addrs.push_back(std::move(*addr));
  }
  rec.Seq = msg.seq();
  return rec;
}

::peer::pb::PeerRecord PeerRecord::ToProtobuf() const {
  ::peer::pb::PeerRecord msg;
  msg.set_peer_id(AsString(PeerID.Bytes()));
  for (const ma::Multiaddr& addr : Addrs) {
    msg.add_addresses()->set_multiaddr(AsString(addr.Bytes()));
  }
  msg.set_seq(Seq);
  return msg;
}

base::Result<base::Bytes> PeerRecord::MarshalRecord() const {
  return crypto::Guarded("libp2p peer record marshal", [&]() -> base::Result<base::Bytes> {
    const std::string out = ToProtobuf().SerializeAsString();
    return base::Bytes(out.begin(), out.end());
  });
}

base::Result<void> PeerRecord::UnmarshalRecord(base::ByteSpan data) {
  return crypto::Guarded("libp2p peer record unmarshal", [&]() -> base::Result<void> {
    ::peer::pb::PeerRecord msg;
    if (!msg.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
      return std::unexpected(base::Error("failed to decode peer.pb.PeerRecord"));
    }
    auto rec = PeerRecordFromProtobuf(msg);
    if (!rec) return std::unexpected(std::move(rec).error());
    *this = std::move(*rec);
    return {};
  });
}

bool PeerRecord::Equal(const PeerRecord* other) const {
  if (other == nullptr) return false;
  // Multiaddr equality is component by component, each compared byte for byte.
  return PeerID == other->PeerID && Seq == other->Seq && Addrs == other->Addrs;
}

}  // namespace p2p::peer
