/*
 * Runs handshakes with the identity of a wrapped Transport, plus a prologue, early-data handlers
 * and a peer check that options can set. Both directions fill a SessionConfig, hand it to
 * SecureSession::New and pass on its result; they differ in role, in when the peer is checked and
 * in logging. The options are closures that write the private fields, so they affect only
 * handshakes started after they are applied.
 */
#include "p2p-stack/p2p/security/noise/session_transport.h"

#include <utility>

#include "p2p-stack/core/network/peer_status_log.h"
#include "p2p-stack/p2p/security/noise/session.h"

namespace p2p::noise {

// t_ is declared before protocol_id_ and so is initialised first. The ID has to be read through
// t_, because the parameter t is already empty after the move.
SessionTransport::SessionTransport(std::shared_ptr<const Transport> t)
    : t_(std::move(t)), protocol_id_(t_->ID()) {}

base::Result<std::shared_ptr<network::SecureConn>> SessionTransport::SecureInbound(
    const base::Context& ctx, std::shared_ptr<network::RawConn> conn, const peer::ID& expected) {
  // An empty expected ID switches the check off here, so a listener can accept a peer it does not
  // know beforehand. conn is passed without a move because the failure log below still needs it.
  auto session = SecureSession::New(ctx, conn,
                                    SessionConfig{
                                        .Initiator = false,
                                        .CheckPeerID = !disable_peer_id_check_ && !expected.Empty(),
                                        .LocalID = t_->LocalID(),
                                        .LocalKey = t_->PrivateKey(),
                                        .RemoteID = expected,
                                        .Prologue = prologue_,
                                        .InitiatorEarlyDataHandler = initiator_early_data_handler_,
                                        .ResponderEarlyDataHandler = responder_early_data_handler_,
                                    });
  if (!session) {
    network::LogHandshakeFailure(*conn, expected, "noise", session.error());
    return std::unexpected(session.error());
  }
  return *session;
}

base::Result<std::shared_ptr<network::SecureConn>> SessionTransport::SecureOutbound(
    const base::Context& ctx, std::shared_ptr<network::RawConn> conn, const peer::ID& expected) {
  // An empty expected ID does not switch the check off when dialling; without DisablePeerIDCheck,
  // such a dial fails with a mismatch.
  auto session = SecureSession::New(ctx, conn,
                                    SessionConfig{
                                        .Initiator = true,
                                        .CheckPeerID = !disable_peer_id_check_,
                                        .LocalID = t_->LocalID(),
                                        .LocalKey = t_->PrivateKey(),
                                        .RemoteID = expected,
                                        .Prologue = prologue_,
                                        .InitiatorEarlyDataHandler = initiator_early_data_handler_,
                                        .ResponderEarlyDataHandler = responder_early_data_handler_,
                                    });
  if (!session) return std::unexpected(session.error());
  return *session;
}

SessionOption Prologue(base::Bytes prologue) {
  return [prologue = std::move(prologue)](SessionTransport& st) -> base::Result<void> {
    // Copies rather than moves, so the same option can be applied to more than one transport.
    st.prologue_ = prologue;
    return {};
  };
}

SessionOption EarlyData(std::shared_ptr<EarlyDataHandler> initiator,
                        std::shared_ptr<EarlyDataHandler> responder) {
  return [initiator = std::move(initiator),
          responder = std::move(responder)](SessionTransport& st) -> base::Result<void> {
    // Only the pointers are copied, so transports given the same option share the same handler
    // objects and whatever state these keep.
    st.initiator_early_data_handler_ = initiator;
    st.responder_early_data_handler_ = responder;
    return {};
  };
}

// Drops the comparison with the expected ID in both directions. The session still reports the peer
// whose key was proved.
SessionOption DisablePeerIDCheck() {
  return [](SessionTransport& st) -> base::Result<void> {
    st.disable_peer_id_check_ = true;
    return {};
  };
}

}  // namespace p2p::noise
