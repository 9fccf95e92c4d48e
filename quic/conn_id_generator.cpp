/*
 * Keeps the set of source connection IDs this endpoint has given its peer, keyed by sequence
 * number. SetMaxActiveConnIDs fills the set and Retire swaps entries out; both go through
 * issueNewConnID, which generates an ID, routes it and queues the frame announcing it. Sequence
 * numbers grow from highestSeq_ and are not reused. The client-chosen destination ID is held apart
 * from the map, because it has no sequence number, until SetHandshakeComplete retires it. At the
 * end of the connection, RemoveAll or ReplaceWithClosed passes what is still held to the routing
 * callbacks.
 */
#include "quic/conn_id_generator.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/connection_id_frames.h"

namespace quic {
namespace {

base::Error ProtocolViolation(std::string message) {
  return qerr::ToError(qerr::TransportError{
      .ErrorCode = qerr::TransportErrorCode::kProtocolViolation,
      .ErrorMessage = std::move(message),
  });
}

}  // namespace

connIDGenerator::connIDGenerator(ConnectionIDGenerator& generator,
                                 const protocol::ConnectionID& initial_conn_id,
                                 std::optional<protocol::ConnectionID> initial_client_dest_conn_id,
                                 statelessResetter& resetter, connIDGeneratorCallbacks callbacks)
    : generator_(generator),
      activeSrcConnIDs_{{0, initial_conn_id}},
      initialClientDestConnID_(std::move(initial_client_dest_conn_id)),
      statelessResetter_(resetter),
      callbacks_(std::move(callbacks)) {}

base::Result<void> connIDGenerator::SetMaxActiveConnIDs(uint64_t limit) {
  // With zero-length IDs there is nothing to tell apart by ID, so no further ones are issued
  // whatever the limit.
  if (generator_.ConnectionIDLen() == 0) return {};
  const uint64_t target = std::min(limit, kMaxIssuedConnectionIDs);
  // The map already holds the handshake ID, so a limit of 4 issues three more. Repeating a limit
  // that is already met issues nothing.
  while (activeSrcConnIDs_.size() < target) {
    if (auto issued = issueNewConnID(); !issued) return issued;
  }
  return {};
}

base::Result<void> connIDGenerator::Retire(uint64_t seq,
                                           const protocol::ConnectionID& sent_with_dest_conn_id) {
  // A number above highestSeq_ was not issued, while a lower one missing from the map is just a
  // repeated retirement.
  if (seq > highestSeq_) {
    return std::unexpected(ProtocolViolation(
        fmt::format("retired connection ID {} (highest issued: {})", seq, highestSeq_)));
  }
  auto it = activeSrcConnIDs_.find(seq);
  if (it == activeSrcConnIDs_.end()) return {};  // retired already
  if (it->second == sent_with_dest_conn_id) {
    return std::unexpected(ProtocolViolation(fmt::format(
        "retired connection ID {} ({}), which was used as the Destination Connection ID on "
        "this packet",
        seq, it->second.String())));
  }
  // The old ID is retired and erased before the replacement is generated, so a generator failure
  // returned below leaves the set one ID smaller.
  callbacks_.retireConnectionID(it->second);
  activeSrcConnIDs_.erase(it);
  // The handshake ID is not replaced: the peer's limit counted it only until the handshake ended.
  if (seq == 0) return {};
  return issueNewConnID();
}

void connIDGenerator::SetHandshakeComplete() {
  if (!initialClientDestConnID_) return;
  callbacks_.retireConnectionID(*initialClientDestConnID_);
  initialClientDestConnID_.reset();
}

void connIDGenerator::RemoveAll() {
  if (initialClientDestConnID_) callbacks_.removeConnectionID(*initialClientDestConnID_);
  for (const auto& [seq, id] : activeSrcConnIDs_) callbacks_.removeConnectionID(id);
}

void connIDGenerator::ReplaceWithClosed(base::Bytes close_packet) {
  std::vector<protocol::ConnectionID> ids;
  ids.reserve(activeSrcConnIDs_.size() + 1);
  if (initialClientDestConnID_) ids.push_back(*initialClientDestConnID_);
  for (const auto& [seq, id] : activeSrcConnIDs_) ids.push_back(id);
  callbacks_.replaceWithClosed(ids, std::move(close_packet));
}

base::Result<void> connIDGenerator::issueNewConnID() {
  auto id = generator_.GenerateConnectionID();
  if (!id) return std::unexpected(std::move(id).error());
  // highestSeq_ is advanced only at the end, and a generator failure returns before this point, so
  // a failed attempt uses up no number.
  const uint64_t seq = highestSeq_ + 1;
  activeSrcConnIDs_[seq] = *id;
  // Routed before the frame is queued, so that packets sent to the new ID find this connection as
  // soon as the peer learns of it.
  callbacks_.addConnectionID(*id);
  auto frame = std::make_unique<wire::NewConnectionIDFrame>();
  frame->SequenceNumber = seq;
  frame->RetirePriorTo = 0;  // this side never asks the peer to retire IDs
  frame->ConnectionID = *id;
  frame->StatelessResetToken = statelessResetter_.GetStatelessResetToken(*id);
  callbacks_.queueControlFrame(std::move(frame));
  highestSeq_ = seq;
  return {};
}

}  // namespace quic
