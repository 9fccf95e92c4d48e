/*
 * Wraps raw connections in Noise sessions, as responder or as initiator, and records which stream
 * multiplexer the two sides settled on during the handshake. Both directions follow the same path:
 * an early-data handler built from our multiplexer list goes into the session configuration, the
 * session runs, and the handler then yields the peer's list for the match. The transport's own
 * fields stay constant after construction, so what changes during a handshake lives in the handler
 * and session made for it.
 */
#include "p2p-stack/p2p/security/noise/transport.h"

#include <utility>

#include "p2p-stack/core/network/peer_status_log.h"
#include "p2p-stack/p2p/security/noise/session.h"
#include "p2p-stack/p2p/security/noise/session_transport.h"

namespace p2p::noise {

base::Result<std::shared_ptr<Transport>> New(protocol::ID id, crypto::PrivKeyPtr key,
                                             protocol::IDs muxers) {
  // The ID must be derived while the key is still here, since the key is moved into the transport
  // below.
  auto local_id = peer::IDFromPrivateKey(*key);
  if (!local_id) return std::unexpected(local_id.error());
  // The constructor is private, so std::make_shared could not reach it. The shared_ptr made here
  // is also what lets shared_from_this work later.
  return std::shared_ptr<Transport>(
      new Transport(std::move(id), std::move(*local_id), std::move(key), std::move(muxers)));
}

Transport::Transport(protocol::ID id, peer::ID local_id, crypto::PrivKeyPtr key,
                     protocol::IDs muxers)
    : protocol_id_(std::move(id)),
      local_id_(std::move(local_id)),
      private_key_(std::move(key)),
      muxers_(std::move(muxers)) {}

// The argument order decides the result: with initiator {a, b, c} and responder {c, b} the choice
// is b, and swapping the lists would give c. Both ends must pass them by role, not as ours and
// theirs, or they would disagree.
void Transport::RecordMuxer(SecureSession& session, const protocol::IDs& initiator_muxers,
                            const protocol::IDs& responder_muxers) const {
  // The peer ignores a list longer than it accepts, so with such a list of our own neither side
  // may settle on a multiplexer here: both fall back to negotiating it after the handshake.
  const protocol::ID muxer =
      muxers_.size() > kMaxOfferedMuxers ? "" : MatchMuxers(initiator_muxers, responder_muxers);
  // An empty string means that nothing was agreed early, and the flag below is derived from it so
  // that the two cannot contradict each other.
  session.connection_state_.StreamMultiplexer = muxer;
  session.connection_state_.UsedEarlyMuxerNegotiation = !muxer.empty();
}

base::Result<std::shared_ptr<network::SecureConn>> Transport::SecureInbound(
    const base::Context& ctx, std::shared_ptr<network::RawConn> conn, const peer::ID& expected) {
  // One handler per handshake, kept here as well as in the configuration because its received list
  // is read once the session exists.
  auto handler = std::make_shared<TransportEarlyDataHandler>(muxers_);
  auto session = SecureSession::New(ctx, conn,
                                    SessionConfig{
                                        .Initiator = false,
                                        .CheckPeerID = !expected.Empty(),
                                        .LocalID = local_id_,
                                        .LocalKey = private_key_,
                                        .RemoteID = expected,
                                        .ResponderEarlyDataHandler = handler,
                                    });
  if (!session) {
    // The connection is passed to the session as a copy of the pointer, so it can still be
    // described here after a failure.
    network::LogHandshakeFailure(*conn, expected, "noise", session.error());
    return std::unexpected(session.error());
  }
  // The initiator's preference wins: its list is walked, ours only filters.
  RecordMuxer(**session, handler->ReceivedMuxers(), muxers_);
  return *session;
}

base::Result<std::shared_ptr<network::SecureConn>> Transport::SecureOutbound(
    const base::Context& ctx, std::shared_ptr<network::RawConn> conn, const peer::ID& expected) {
  auto handler = std::make_shared<TransportEarlyDataHandler>(muxers_);
  auto session = SecureSession::New(ctx, conn,
                                    SessionConfig{
                                        .Initiator = true,
                                        .CheckPeerID = true,
                                        .LocalID = local_id_,
                                        .LocalKey = private_key_,
                                        .RemoteID = expected,
                                        .InitiatorEarlyDataHandler = handler,
                                    });
  if (!session) return std::unexpected(session.error());
  // Here we are the initiator, so our list comes first, the reverse of the inbound call.
  RecordMuxer(**session, muxers_, handler->ReceivedMuxers());
  return *session;
}

base::Result<std::shared_ptr<SessionTransport>> Transport::WithSessionOptions(
    const std::vector<SessionOption>& options) {
  // Needs a transport that is already owned by a shared_ptr, as New returns it. The first option
  // that fails ends the loop, and the half-configured variant is dropped.
  auto st = std::make_shared<SessionTransport>(shared_from_this());
  for (const SessionOption& option : options) {
    if (auto ok = option(*st); !ok) return std::unexpected(ok.error());
  }
  return st;
}

}  // namespace p2p::noise
