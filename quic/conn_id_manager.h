#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/random.h"
#include "base/result.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/utils/rand.h"
#include "quic/internal/wire/connection_id_frames.h"
#include "quic/internal/wire/frame.h"

namespace quic {

// One of the peer's connection IDs with its sequence number and stateless reset token.
struct newConnID {
  uint64_t SequenceNumber = 0;
  protocol::ConnectionID ConnectionID;
  protocol::StatelessResetToken StatelessResetToken{};
};

// How the manager reaches the routing table and the connection.
struct connIDManagerCallbacks {
  // Routes stateless resets carrying the token to this connection, or stops that.
  std::function<void(const protocol::StatelessResetToken&)> addStatelessResetToken;
  std::function<void(const protocol::StatelessResetToken&)> removeStatelessResetToken;
  std::function<void(std::unique_ptr<wire::Frame>)> queueControlFrame;
};

// The peer's connection IDs, the ones this side addresses its packets to: at most 3 waiting in
// sequence order, a switch to a fresh one once the handshake completes and again after 5000 to
// 14999 packets (so that an observer cannot link the packets of a long connection), retirement
// on the peer's request, and loans to path probes. Run task only.
class connIDManager {
 public:
  // `initial_dest_conn_id` is the destination ID of the handshake (sequence 0). `random` draws
  // the switch thresholds and outlives the manager.
  connIDManager(const protocol::ConnectionID& initial_dest_conn_id,
                connIDManagerCallbacks callbacks,
                base::Random& random = base::SecureRandomSource());

  // A NEW_CONNECTION_ID of the peer. Fails with a PROTOCOL_VIOLATION or CONNECTION_ID_LIMIT_ERROR
  // transport error, or with a plain error for a conflicting repeat.
  [[nodiscard]] base::Result<void> Add(const wire::NewConnectionIDFrame& f);
  // The server's preferred-address ID, which is sequence number 1.
  [[nodiscard]] base::Result<void> AddFromPreferredAddress(
      const protocol::ConnectionID& id, const protocol::StatelessResetToken& token);
  // Only before the first switch.
  void ChangeInitialConnID(const protocol::ConnectionID& id);
  // Only before the first switch.
  void SetStatelessResetToken(const protocol::StatelessResetToken& token);
  void SetHandshakeComplete() { handshakeComplete_ = true; }
  // The destination ID of the next packet; switches IDs when due.
  [[nodiscard]] protocol::ConnectionID Get();
  // Counts a sent short-header packet.
  void SentPacket() { ++packetsSinceLastChange_; }
  // The ID a path probe is sent with: the path's loan, or a new loan from the queue. Nullopt when
  // no spare ID is queued; with zero-length IDs, the empty ID.
  [[nodiscard]] std::optional<protocol::ConnectionID> GetConnIDForPath(uint64_t path_id);
  void RetireConnIDForPath(uint64_t path_id);
  void Close();

  static constexpr size_t kMaxQueuedConnIDs = 3;

 private:
  [[nodiscard]] base::Result<void> add(const wire::NewConnectionIDFrame& f);
  [[nodiscard]] base::Result<void> addConnectionID(uint64_t seq, const protocol::ConnectionID& id,
                                                   const protocol::StatelessResetToken& token);
  void updateConnectionID();
  void queueRetire(uint64_t seq);
  void assertOpen() const;
  void assertFirstConnectionID() const;

  std::list<newConnID> queue_;
  uint64_t highestProbingID_ = 0;
  std::optional<std::unordered_map<uint64_t, newConnID>> pathProbing_;
  bool handshakeComplete_ = false;
  uint64_t activeSequenceNumber_ = 0;
  uint64_t highestRetired_ = 0;
  protocol::ConnectionID activeConnectionID_;
  std::optional<protocol::StatelessResetToken> activeStatelessResetToken_;
  utils::Rand rand_;
  uint32_t packetsSinceLastChange_ = 0;
  uint32_t packetsPerConnectionID_ = 0;
  connIDManagerCallbacks callbacks_;
  bool closed_ = false;
};

}  // namespace quic
