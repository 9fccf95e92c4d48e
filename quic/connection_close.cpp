/*
 * Turns the error that ends a connection into its final actions. Callers record an error through
 * closeLocal or destroyImpl; those that must not return early then block until the connection
 * context is done. On the run loop thread handleCloseError settles which error everyone sees,
 * hands it to the streams, the datagram queue and the tracer, and decides whether
 * sendConnectionClose writes a last packet. The connection ID manager is closed after that.
 */
#include <utility>

#include "quic/connection.h"
#include "quic/internal/qerr/errors.h"

namespace quic {

namespace {

// The connection context ends when `run` has returned, after any CONNECTION_CLOSE was written.
void WaitUntilEnded(const base::Context& ctx) {
  // The wait has no deadline, so a caller on the run loop thread would block the very return it
  // waits for. Without a done event there is no wait.
  if (const base::Event* done = ctx.DoneEvent()) (void)done->Wait(base::Background());
}

// Ends that need no CONNECTION_CLOSE from us and are no remote close either.
[[nodiscard]] bool IsSilentEnd(const base::Error& e) {
  return e.As<qerr::IdleTimeoutError>() != nullptr ||
         e.As<qerr::HandshakeTimeoutError>() != nullptr ||
         e.As<qerr::StatelessResetError>() != nullptr ||
         e.As<qerr::VersionNegotiationError>() != nullptr ||
         e.As<errCloseForRecreating>() != nullptr;
}

}  // namespace

void connection::closeLocal(base::Error err) { recordCloseError(std::move(err), false); }

// Unlike destroy, this returns without waiting.
void connection::destroyImpl(base::Error err) { recordCloseError(std::move(err), true); }

void connection::destroy(base::Error err) {
  destroyImpl(std::move(err));
  WaitUntilEnded(ctx_);
}

base::Result<void> connection::CloseWithError(qerr::ApplicationErrorCode code,
                                              std::string_view reason) {
  closeLocal(qerr::ToError(
      qerr::ApplicationError{.ErrorCode = code, .ErrorMessage = std::string(reason)}));
  WaitUntilEnded(ctx_);
  return {};
}

void connection::closeWithTransportError(qerr::TransportErrorCode code) {
  closeLocal(qerr::ToError(qerr::TransportError{.ErrorCode = code}));
  WaitUntilEnded(ctx_);
}

void connection::handleCloseError(closeError& close_err) {
  runLoopThread_.Check("connection::handleCloseError");
  if (close_err.immediate && close_err.err.IsTimeout()) {
    logger_.Errorf("Destroying connection: {}", close_err.err.Message());
  } else if (close_err.immediate) {
    logger_.Errorf("Destroying connection with error: {}", close_err.err.Message());
  } else {
    logger_.Errorf("Closing connection with error: {}", close_err.err.Message());
  }

  base::Error e = close_err.err;
  bool remote = false;
  // The empty branch matters: it keeps these errors from being wrapped as internal errors below
  // and leaves remote false.
  if (IsSilentEnd(e)) {
  } else if (const auto* app = e.As<qerr::ApplicationError>()) {
    remote = app->Remote;
  } else if (const auto* transport = e.As<qerr::TransportError>()) {
    remote = transport->Remote;
  } else if (!close_err.immediate) {
    // Any other error of a non-immediate close becomes a transport error, so a plain "boom"
    // reaches the streams as kInternalError with the message "boom".
    e = qerr::ToError(qerr::TransportError{.ErrorCode = qerr::TransportErrorCode::kInternalError,
                                           .ErrorMessage = close_err.err.Message()});
  }

  streamsMap_->CloseWithError(e);
  datagramQueue_->CloseWithError(e);
  if (tracer_ && tracer_->ClosedConnection && e.As<errCloseForRecreating>() == nullptr) {
    tracer_->ClosedConnection(e);
  }

  if (remote) {
    // The peer has already closed, so nothing is sent and the replacement gets an empty packet.
    // This is tested first and so wins over immediate.
    connIDGenerator_->ReplaceWithClosed({});
  } else if (close_err.immediate ||
             (perspective_ == protocol::Perspective::kClient && !sentFirstPacket_)) {
    connIDGenerator_->RemoveAll();
  } else {
    // A failed send is only logged. The packet may then be empty, if packing failed, or hold the
    // bytes that could not be written.
    auto [packet, err] = sendConnectionClose(e);
    if (err) logger_.Debugf("Error sending CONNECTION_CLOSE: {}", err->Message());
    connIDGenerator_->ReplaceWithClosed(std::move(packet));
  }
  // Last: sending the close may still have switched to a new peer connection ID.
  connIDManager_->Close();
  // Stores the settled error back, so the caller sees the same one as the streams.
  close_err.err = std::move(e);
}

std::pair<base::Bytes, std::optional<base::Error>> connection::sendConnectionClose(
    const base::Error& e) {
  const protocol::ByteCount size = maxPacketSize();
  base::Result<coalescedPacket> packet = [&]() -> base::Result<coalescedPacket> {
    if (const auto* transport = e.As<qerr::TransportError>()) {
      return packer_->PackConnectionClose(*transport, size, version_);
    }
    if (const auto* app = e.As<qerr::ApplicationError>()) {
      return packer_->PackApplicationClose(*app, size, version_);
    }
    return packer_->PackConnectionClose(
        qerr::TransportError{.ErrorCode = qerr::TransportErrorCode::kInternalError,
                             .ErrorMessage = fmt::format(
                                 "connection BUG: unspecified error type (msg: {})", e.Message())},
        size, version_);
  }();
  if (!packet) return {base::Bytes{}, packet.error()};

  const protocol::ECN ecn = sentPacketHandler_->ECNMode(packet->IsOnlyShortHeaderPacket());
  logCoalescedPacket(*packet, ecn);
  std::span<const uint8_t> data = packet->buffer.Data();
  // Copied because the packet's buffer is local, while the bytes go back to the caller even when
  // the write fails.
  base::Bytes bytes(data.begin(), data.end());
  // Straight to the socket: the close is never registered with loss recovery.
  auto written = conn_->Write(bytes, 0, ecn);
  if (!written) return {std::move(bytes), written.error()};
  return {std::move(bytes), std::nullopt};
}

}  // namespace quic
