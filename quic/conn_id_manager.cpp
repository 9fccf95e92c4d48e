/*
 * Chooses which of the peer's connection IDs outgoing packets carry and tells the peer when one is
 * given up. Add files new IDs into a queue sorted by sequence number, and updateConnectionID moves
 * the front of that queue into use, triggered by Get or by the peer's Retire Prior To.
 * GetConnIDForPath takes IDs from the same queue for path probes, so probes and switches compete
 * for the spares. Giving up an ID queues a RETIRE_CONNECTION_ID frame. After Close, the calls
 * guarded by assertOpen panic.
 */
#include "quic/conn_id_manager.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "quic/internal/protocol/panic.h"
#include "quic/internal/qerr/errors.h"

namespace quic {
namespace {

// Switches after 5000 + [0, 10000) packets.
constexpr uint32_t kMinPacketsPerConnectionID = 5000;
// Int31n excludes its bound, so the largest threshold is 5000 + 9999 = 14999.
constexpr int32_t kPacketsPerConnectionIDSpread = 10000;

}  // namespace

connIDManager::connIDManager(const protocol::ConnectionID& initial_dest_conn_id,
                             connIDManagerCallbacks callbacks, base::Random& random)
    : activeConnectionID_(initial_dest_conn_id), rand_(random), callbacks_(std::move(callbacks)) {}

base::Result<void> connIDManager::Add(const wire::NewConnectionIDFrame& f) {
  if (auto added = add(f); !added) return added;
  // Checked after the frame has taken full effect, because the frame may itself free places. With
  // 0 in use and 1, 2, 3 queued, frame 4 with Retire Prior To 2 drops 1, stores 4 and moves 2 into
  // use, which leaves two queued and passes.
  if (queue_.size() > kMaxQueuedConnIDs) {
    return std::unexpected(qerr::ToError(
        qerr::TransportError{.ErrorCode = qerr::TransportErrorCode::kConnectionIDLimitError}));
  }
  return {};
}

base::Result<void> connIDManager::add(const wire::NewConnectionIDFrame& f) {
  // An empty ID in use means the peer chose to work without connection IDs, so it has none to
  // announce.
  if (activeConnectionID_.Len() == 0) {
    return std::unexpected(qerr::ToError(qerr::TransportError{
        .ErrorCode = qerr::TransportErrorCode::kProtocolViolation,
        .ErrorMessage =
            "received NEW_CONNECTION_ID frame but zero-length connection IDs are in use",
    }));
  }
  // A reordered or already retired ID: retire it at once instead of storing it.
  if (f.SequenceNumber < std::max(activeSequenceNumber_, highestProbingID_) ||
      f.SequenceNumber < highestRetired_) {
    // The peer still needs a retirement for this number, even though the ID itself is not going to
    // be used.
    queueRetire(f.SequenceNumber);
    return {};
  }
  // IDs on loan to probes are no longer in the queue, so the peer's request has to be applied to
  // them separately.
  if (f.RetirePriorTo != 0 && pathProbing_) {
    for (auto it = pathProbing_->begin(); it != pathProbing_->end();) {
      if (it->second.SequenceNumber < f.RetirePriorTo) {
        queueRetire(it->second.SequenceNumber);
        it = pathProbing_->erase(it);
      } else {
        ++it;
      }
    }
  }
  // Retire Prior To only moves forward; a reordered frame with a smaller value leaves
  // highestRetired_ alone. The queue is sorted, so the loop can stop at the first number that
  // stays.
  if (f.RetirePriorTo > highestRetired_) {
    while (!queue_.empty() && queue_.front().SequenceNumber < f.RetirePriorTo) {
      queueRetire(queue_.front().SequenceNumber);
      queue_.pop_front();
    }
    highestRetired_ = f.RetirePriorTo;
  }
  // A repeat of the frame for the ID in use; storing it would queue the same ID a second time.
  if (f.SequenceNumber == activeSequenceNumber_) return {};
  if (auto stored = addConnectionID(f.SequenceNumber, f.ConnectionID, f.StatelessResetToken);
      !stored) {
    return stored;
  }
  // The peer retired the ID in use; the frame parser guarantees Retire Prior To is at most the
  // frame's own number, so the queue holds at least this frame's ID.
  if (activeSequenceNumber_ < f.RetirePriorTo) updateConnectionID();
  return {};
}

base::Result<void> connIDManager::addConnectionID(uint64_t seq, const protocol::ConnectionID& id,
                                                  const protocol::StatelessResetToken& token) {
  // IDs mostly arrive in order, so appending is the quick path. The search below handles repeats
  // and late arrivals.
  if (queue_.empty() || queue_.back().SequenceNumber < seq) {
    queue_.push_back(
        newConnID{.SequenceNumber = seq, .ConnectionID = id, .StatelessResetToken = token});
    return {};
  }
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->SequenceNumber == seq) {
      if (it->ConnectionID != id) {
        return std::unexpected(base::Error(
            fmt::format("received conflicting connection IDs for sequence number {}", seq)));
      }
      if (it->StatelessResetToken != token) {
        return std::unexpected(base::Error(fmt::format(
            "received conflicting stateless reset tokens for sequence number {}", seq)));
      }
      return {};  // a retransmission
    }
    // The first larger number marks the place that keeps the queue sorted: 2 arriving after 1 and
    // 3 is inserted before 3.
    if (it->SequenceNumber > seq) {
      queue_.insert(
          it, newConnID{.SequenceNumber = seq, .ConnectionID = id, .StatelessResetToken = token});
      return {};
    }
  }
  // Not reached in practice: the last entry's number is at least `seq` here, so the loop returns
  // at that entry at the latest.
  return {};
}

// Retires the ID in use and puts the lowest queued one in its place. The queue must not be empty,
// which callers ensure.
void connIDManager::updateConnectionID() {
  assertOpen();
  queueRetire(activeSequenceNumber_);
  highestRetired_ = std::max(highestRetired_, activeSequenceNumber_);
  // The old token is withdrawn while activeStatelessResetToken_ still holds it. The handshake ID
  // may have no token.
  if (activeStatelessResetToken_) callbacks_.removeStatelessResetToken(*activeStatelessResetToken_);
  // Copied, because pop_front destroys the entry.
  const newConnID front = queue_.front();
  queue_.pop_front();
  activeSequenceNumber_ = front.SequenceNumber;
  activeConnectionID_ = front.ConnectionID;
  activeStatelessResetToken_ = front.StatelessResetToken;
  packetsSinceLastChange_ = 0;
  // A fresh threshold is drawn at each switch, so the switches do not come at a fixed interval.
  packetsPerConnectionID_ = kMinPacketsPerConnectionID +
                            static_cast<uint32_t>(rand_.Int31n(kPacketsPerConnectionIDSpread));
  callbacks_.addStatelessResetToken(front.StatelessResetToken);
}

base::Result<void> connIDManager::AddFromPreferredAddress(
    const protocol::ConnectionID& id, const protocol::StatelessResetToken& token) {
  // Goes through the same sorted insert, so a later frame for number 1 counts as a repeat if it
  // matches and as a conflict if it differs.
  return addConnectionID(1, id, token);
}

void connIDManager::ChangeInitialConnID(const protocol::ConnectionID& id) {
  assertFirstConnectionID();
  activeConnectionID_ = id;
}

void connIDManager::SetStatelessResetToken(const protocol::StatelessResetToken& token) {
  assertOpen();
  assertFirstConnectionID();
  // The handshake ID arrives without a token. Keeping it here lets the next switch or Close
  // withdraw it again.
  activeStatelessResetToken_ = token;
  callbacks_.addStatelessResetToken(token);
}

protocol::ConnectionID connIDManager::Get() {
  assertOpen();
  // The handshake ID is left as soon as one spare is queued, whatever the packet count. Later
  // switches need two, so that one spare remains afterwards, for instance for a path probe.
  if (handshakeComplete_ &&
      ((!queue_.empty() && activeSequenceNumber_ == 0) ||
       (queue_.size() >= 2 && packetsSinceLastChange_ >= packetsPerConnectionID_))) {
    updateConnectionID();
  }
  return activeConnectionID_;
}

std::optional<protocol::ConnectionID> connIDManager::GetConnIDForPath(uint64_t path_id) {
  assertOpen();
  if (activeConnectionID_.Len() == 0) return protocol::ConnectionID();
  if (!pathProbing_) pathProbing_.emplace();
  if (auto it = pathProbing_->find(path_id); it != pathProbing_->end()) {
    return it->second.ConnectionID;
  }
  if (queue_.empty()) return std::nullopt;
  const newConnID front = queue_.front();
  queue_.pop_front();
  (*pathProbing_)[path_id] = front;
  // From now on add treats lower sequence numbers as old and retires them on arrival.
  highestProbingID_ = front.SequenceNumber;
  return front.ConnectionID;
}

void connIDManager::RetireConnIDForPath(uint64_t path_id) {
  assertOpen();
  // The empty ID lent out for zero-length IDs has no sequence number to retire.
  if (activeConnectionID_.Len() == 0 || !pathProbing_) return;
  auto it = pathProbing_->find(path_id);
  if (it == pathProbing_->end()) return;
  queueRetire(it->second.SequenceNumber);
  pathProbing_->erase(it);
}

void connIDManager::Close() {
  closed_ = true;
  // Stops stateless resets for the ID in use from being routed to this connection. No retirement
  // is queued.
  if (activeStatelessResetToken_) callbacks_.removeStatelessResetToken(*activeStatelessResetToken_);
}

void connIDManager::queueRetire(uint64_t seq) {
  auto frame = std::make_unique<wire::RetireConnectionIDFrame>();
  frame->SequenceNumber = seq;
  callbacks_.queueControlFrame(std::move(frame));
}

void connIDManager::assertOpen() const {
  if (closed_) protocol::Panic("connection ID manager is closed");
}

void connIDManager::assertFirstConnectionID() const {
  if (activeSequenceNumber_ != 0) {
    protocol::Panic("expected first connection ID to have sequence number 0");
  }
}

}  // namespace quic
