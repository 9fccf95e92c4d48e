// Stand-ins for the receive path, the frame handling, the transport parameters and the
// application's stream and datagram operations, so that the connection links and runs until
// their real definitions land in their own files (which delete this one).
#include "quic/connection.h"

namespace quic {

namespace {

[[nodiscard]] base::Error NotYet() { return base::Error("not available on this connection yet"); }

}  // namespace

// Queues the packet for the run loop. The signal is raised only after the lock's scope has closed,
// so whoever it wakes can take the mutex at once.
void connection::handlePacket(receivedPacket p) {
  {
    std::lock_guard lock(receivedPacketMx_);
    receivedPackets_.PushBack(std::move(p));
  }
  notifyReceivedPacket_.Raise();
}

// Empties the queue under the lock. runLoop reads false as nothing processed, so its pass goes on
// to wait unless the pacing deadline is immediate or a DATAGRAM can leave.
base::Result<bool> connection::handlePackets() {
  std::lock_guard lock(receivedPacketMx_);
  receivedPackets_.Clear();
  return false;
}

base::Result<bool> connection::handleOnePacket(receivedPacket) { return false; }

// Pulls events until the handler reports none, moving handshake bytes into the stream of their
// encryption level. run() calls this right after StartHandshake and before a client's first
// scheduleSending, so what the client has to send first is already in initialStream_ by then.
base::Result<void> connection::handleHandshakeEvents(base::Time) {
  for (;;) {
    handshake::Event ev = cryptoStreamHandler_->NextEvent();
    switch (ev.Kind) {
      case handshake::EventKind::EventNoEvent:
        return {};
      case handshake::EventKind::EventWriteInitialData:
        (void)initialStream_.Write(ev.Data);
        break;
      case handshake::EventKind::EventWriteHandshakeData:
        (void)handshakeStream_.Write(ev.Data);
        break;
      case handshake::EventKind::EventHandshakeComplete:
        // From here runLoop stops applying the handshake timeout and lets a waiting DATAGRAM keep
        // the loop turning.
        handshakeComplete_ = true;
        break;
      default:
        break;
    }
  }
}

void connection::applyTransportParameters() {}

std::unique_ptr<flowcontrol::StreamFlowController> connection::newFlowController(
    protocol::StreamID id) {
  // The windows are read from config_ at the time of the call, so a stream opened after
  // applyConfigUpdates gets the updated sizes. The stream's controller is tied to the connection's
  // through connFlowController_.
  return flowcontrol::NewStreamFlowController(
      id, *connFlowController_, config_.InitialStreamReceiveWindow, config_.MaxStreamReceiveWindow,
      0, rttStats_, logger_);
}

// Only asks for a send pass; the packing happens later, in triggerSending on the run loop.
void connection::onHasConnectionData() { scheduleSending(); }
void connection::onHasStreamControlFrame(protocol::StreamID, streamControlFrameGetter*) {}
void connection::onHasStreamData(protocol::StreamID, sendStreamI*) {}
void connection::onStreamCompleted(protocol::StreamID) {}

base::Result<std::shared_ptr<Stream>> connection::AcceptStream(const base::Context&) {
  return std::unexpected(NotYet());
}
base::Result<std::shared_ptr<ReceiveStream>> connection::AcceptUniStream(const base::Context&) {
  return std::unexpected(NotYet());
}
base::Result<std::shared_ptr<Stream>> connection::OpenStream() { return std::unexpected(NotYet()); }
base::Result<std::shared_ptr<Stream>> connection::OpenStreamSync(const base::Context&) {
  return std::unexpected(NotYet());
}
base::Result<std::shared_ptr<SendStream>> connection::OpenUniStream() {
  return std::unexpected(NotYet());
}
base::Result<std::shared_ptr<SendStream>> connection::OpenUniStreamSync(const base::Context&) {
  return std::unexpected(NotYet());
}
base::Result<void> connection::SendDatagram(base::ByteSpan) { return std::unexpected(NotYet()); }
base::Result<base::Bytes> connection::ReceiveDatagram(const base::Context&) {
  return std::unexpected(NotYet());
}

}  // namespace quic
