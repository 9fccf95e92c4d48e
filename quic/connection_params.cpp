// The peer's transport parameters, and the operations applications call on a connection.

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "quic/connection.h"
#include "quic/datagram_errors.h"
#include "quic/internal/qerr/errors.h"

namespace quic {

namespace {

// Keeps only the message of `e` and gives it the transport parameter error code, so failed checks
// differ in their text but not in their code.
base::Error TransportParameterError(const base::Error& e) {
  return qerr::ToError(
      qerr::TransportError{.ErrorCode = qerr::TransportErrorCode::kTransportParameterError,
                           .ErrorMessage = e.Message()});
}

}  // namespace

// Must run on the run loop's thread. The checks come before the store, so a rejected set leaves
// peerParams_ as it was, though the tracer has already seen it. A server applies the parameters at
// once; a client only stores them here, and they take full effect when applyTransportParameters
// runs.
base::Result<void> connection::handleTransportParameters(const wire::TransportParameters& p) {
  runLoopThread_.Check("connection::handleTransportParameters");
  if (tracer_ && tracer_->ReceivedTransportParameters) tracer_->ReceivedTransportParameters(p);
  if (auto checked = checkTransportParameters(p); !checked) {
    return std::unexpected(TransportParameterError(checked.error()));
  }
  // Null unless parameters were stored earlier, as restoreTransportParameters does for 0-RTT. They
  // must be loaded before the store below replaces them, because the comparison needs both sets.
  const std::shared_ptr<const wire::TransportParameters> restored = peerParams_.load();
  // Early data may already have been sent against the restored limits, so lower ones are refused,
  // but only if 0-RTT was used. Without it, a halved InitialMaxData is accepted.
  if (perspective_ == protocol::Perspective::kClient && restored &&
      cryptoStreamHandler_->ConnectionState().Used0RTT && !p.ValidForUpdate(*restored)) {
    return std::unexpected(qerr::ToError(qerr::TransportError{
        .ErrorCode = qerr::TransportErrorCode::kProtocolViolation,
        .ErrorMessage = "server sent reduced limits after accepting 0-RTT data"}));
  }
  // Readers such as SendDatagram hold their own shared_ptr to an immutable set, so swapping in a
  // new one never changes values they are working with.
  peerParams_.store(std::make_shared<const wire::TransportParameters>(p));
  if (perspective_ == protocol::Perspective::kServer) {
    applyTransportParameters();
    // Fired after applying, so whoever waits for it finds the peer's limits and the timeouts in
    // place.
    earlyConnReadyChan_.Fire();
  }
  std::lock_guard lock(connStateMutex_);
  connState_.SupportsDatagrams = p.MaxDatagramFrameSize > 0;
  return {};
}

// Compares the connection IDs the peer states with those seen during the handshake, which exposes
// a handshake whose IDs were altered on the way. The first mismatch ends the check, so the order
// decides which message is reported. The errors are plain; the caller adds the transport error
// code.
base::Result<void> connection::checkTransportParameters(const wire::TransportParameters& p) {
  if (logger_.Debug()) logger_.Debugf("Processed Transport Parameters: {}", p.String());
  if (p.InitialSourceConnectionID != handshakeDestConnID_) {
    return std::unexpected(
        base::Error(fmt::format("expected initial_source_connection_id to equal {}, is {}",
                                handshakeDestConnID_, p.InitialSourceConnectionID)));
  }
  // The original destination and Retry IDs are sent by servers only, so a server has nothing
  // further to compare.
  if (perspective_ == protocol::Perspective::kServer) return {};
  if (p.OriginalDestinationConnectionID != origDestConnID_) {
    return std::unexpected(
        base::Error(fmt::format("expected original_destination_connection_id to equal {}, is {}",
                                origDestConnID_, p.OriginalDestinationConnectionID)));
  }
  // Presence has to agree both ways: after a Retry the server must name its ID, and without one it
  // must not send the field at all.
  if (retrySrcConnID_) {
    if (!p.RetrySourceConnectionID) {
      return std::unexpected(base::Error("missing retry_source_connection_id"));
    }
    if (*p.RetrySourceConnectionID != *retrySrcConnID_) {
      return std::unexpected(
          base::Error(fmt::format("expected retry_source_connection_id to equal {}, is {}",
                                  *retrySrcConnID_, *p.RetrySourceConnectionID)));
    }
  } else if (p.RetrySourceConnectionID) {
    return std::unexpected(
        base::Error("received retry_source_connection_id, although no Retry was performed"));
  }
  return {};
}

// Puts remembered parameters into force so that streams and data can be sent before the handshake
// brings fresh ones. Unlike applyTransportParameters, it leaves the timeouts, ACK delay settings,
// reset token and MTU discovery untouched.
void connection::restoreTransportParameters(const wire::TransportParameters& p) {
  if (logger_.Debug()) logger_.Debugf("Restoring Transport Parameters: {}", p.String());
  if (tracer_ && tracer_->RestoredTransportParameters) tracer_->RestoredTransportParameters(p);
  peerParams_.store(std::make_shared<const wire::TransportParameters>(p));
  // A generator failure leaves fewer spare IDs with the peer; the connection works on.
  (void)connIDGenerator_->SetMaxActiveConnIDs(p.ActiveConnectionIDLimit);
  connFlowController_->UpdateSendWindow(p.InitialMaxData);
  streamsMap_->UpdateLimits(p);
  std::lock_guard lock(connStateMutex_);
  connState_.SupportsDatagrams = p.MaxDatagramFrameSize > 0;
}

// peerParams_ must already be stored, since the pointer is dereferenced right away.
void connection::applyTransportParameters() {
  runLoopThread_.Check("connection::applyTransportParameters");
  const std::shared_ptr<const wire::TransportParameters> params = peerParams_.load();
  const wire::TransportParameters& p = *params;
  timing_.idleTimeout = config_.MaxIdleTimeout;
  // Zero means that the peer announced no idle timeout; including it in the minimum would cut ours
  // to zero. Otherwise the smaller wins: 30 s here and 8 s there give 8 s.
  if (p.MaxIdleTimeout > base::Duration::zero()) {
    timing_.idleTimeout = std::min(timing_.idleTimeout, p.MaxIdleTimeout);
  }
  // At most half the idle timeout, so that a PING can still be answered before the connection
  // idles out: a 20 s period with an 8 s timeout gives 4 s.
  timing_.keepAliveInterval = std::min(config_.KeepAlivePeriod, timing_.idleTimeout / 2);
  streamsMap_->UpdateLimits(p);
  frameParser_->SetAckDelayExponent(p.AckDelayExponent);
  connFlowController_->UpdateSendWindow(p.InitialMaxData);
  rttStats_.SetMaxAckDelay(p.MaxAckDelay);
  (void)connIDGenerator_->SetMaxActiveConnIDs(p.ActiveConnectionIDLimit);
  if (p.StatelessResetToken) connIDManager_->SetStatelessResetToken(*p.StatelessResetToken);
  if (p.PreferredAddress) {
    // Only the ID is used: the connection never moves to the preferred address.
    (void)connIDManager_->AddFromPreferredAddress(p.PreferredAddress->ConnectionID,
                                                  p.PreferredAddress->StatelessResetToken);
  }
  // Created here because the upper end of the search depends on the peer's maximum payload size.
  mtuDiscoverer_ = std::make_unique<mtuFinder>(
      rttStats_, config_.InitialPacketSize, MaxMTUDiscoverySize(p.MaxUDPPayloadSize), tracerPtr());
  // The peer's max_udp_payload_size may be below our initial packet size.
  updateDatagramLimit();
}

std::unique_ptr<flowcontrol::StreamFlowController> connection::newFlowController(
    protocol::StreamID id) {
  const std::shared_ptr<const wire::TransportParameters> p = peerParams_.load();
  protocol::ByteCount send_window = 0;
  // Without stored parameters the send window stays 0, so the stream starts with no credit from
  // the peer.
  if (p) {
    if (id.Type() == protocol::StreamType::kUni) {
      send_window = p->InitialMaxStreamDataUni;
    } else if (id.InitiatedBy() == perspective_) {
      // The field names take the peer's point of view: a stream we opened is remote to the peer,
      // and one the peer opened is local to it.
      send_window = p->InitialMaxStreamDataBidiRemote;
    } else {
      send_window = p->InitialMaxStreamDataBidiLocal;
    }
  }
  protocol::ByteCount receive_window = 0;
  protocol::ByteCount max_receive_window = 0;
  {
    // The lock covers just the two window settings and is released before the flow controller is
    // built.
    std::lock_guard lock(configMx_);
    receive_window = static_cast<protocol::ByteCount>(config_.InitialStreamReceiveWindow);
    max_receive_window = static_cast<protocol::ByteCount>(config_.MaxStreamReceiveWindow);
  }
  return flowcontrol::NewStreamFlowController(id, *connFlowController_, receive_window,
                                              max_receive_window, send_window, rttStats_, logger_);
}

base::Result<std::shared_ptr<Stream>> connection::AcceptStream(const base::Context& ctx) {
  return streamsMap_->AcceptStream(ctx);
}

base::Result<std::shared_ptr<ReceiveStream>> connection::AcceptUniStream(const base::Context& ctx) {
  return streamsMap_->AcceptUniStream(ctx);
}

base::Result<std::shared_ptr<Stream>> connection::OpenStream() { return streamsMap_->OpenStream(); }

base::Result<std::shared_ptr<Stream>> connection::OpenStreamSync(const base::Context& ctx) {
  return streamsMap_->OpenStreamSync(ctx);
}

base::Result<std::shared_ptr<SendStream>> connection::OpenUniStream() {
  return streamsMap_->OpenUniStream();
}

base::Result<std::shared_ptr<SendStream>> connection::OpenUniStreamSync(const base::Context& ctx) {
  return streamsMap_->OpenUniStreamSync(ctx);
}

// Queues the datagram and wakes the sender; nothing is written to the network here. Success
// therefore means accepted for sending, not sent.
base::Result<void> connection::SendDatagram(base::ByteSpan payload) {
  const std::shared_ptr<const wire::TransportParameters> p = peerParams_.load();
  if (!p || p->MaxDatagramFrameSize <= 0) {
    return std::unexpected(ErrDatagramSupportDisabled());
  }
  auto f = std::make_unique<wire::DatagramFrame>();
  // The length field counts against the peer's maximum frame size: 1000 bytes leave 997 for data,
  // while 65 leave 63 because so short a length fits in one byte.
  f->DataLenPresent = true;
  const protocol::ByteCount room = f->MaxDataLen(p->MaxDatagramFrameSize, version_);
  const protocol::ByteCount limit =
      std::min<protocol::ByteCount>(room, currentMTUEstimate_.load(std::memory_order_acquire));
  // A payload of exactly `limit` bytes passes. The error carries the limit, so the caller can
  // shrink the payload and try again.
  if (static_cast<protocol::ByteCount>(payload.size()) > limit) {
    return std::unexpected(ToError(DatagramTooLargeError{.MaxDatagramPayloadSize = limit}));
  }
  f->Data.assign(payload.begin(), payload.end());
  // Add fails once the queue was closed; its error goes back to the caller and no send is
  // scheduled.
  if (auto added = datagramQueue_->Add(std::move(f)); !added) return added;
  scheduleSending();
  return {};
}

base::Result<base::Bytes> connection::ReceiveDatagram(const base::Context& ctx) {
  // Receiving depends on our own setting, whereas SendDatagram depends on what the peer announced.
  if (!config_.EnableDatagrams) return std::unexpected(ErrDatagramSupportDisabled());
  return datagramQueue_->Receive(ctx);
}

void connection::onHasConnectionData() { scheduleSending(); }

void connection::onHasStreamControlFrame(protocol::StreamID id, streamControlFrameGetter* getter) {
  // The stream is registered before the wake-up, so the send it triggers can find it.
  framer_->AddStreamWithControlFrames(id, getter);
  scheduleSending();
}

void connection::onHasStreamData(protocol::StreamID id, sendStreamI* stream) {
  framer_->AddActiveStream(id, stream);
  scheduleSending();
}

void connection::onStreamCompleted(protocol::StreamID id) {
  framer_->RemoveStreamWithControlFrames(id, clock_.Now());
  // A stream the map can't delete closes the connection with that error; the framer is still
  // cleared of the stream afterwards.
  if (auto deleted = streamsMap_->DeleteStream(id); !deleted) closeLocal(deleted.error());
  framer_->RemoveActiveStream(id);
}

}  // namespace quic
