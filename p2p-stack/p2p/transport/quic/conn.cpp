/*
 * Adapts one QUIC connection to the stack's connection interface. Streams opened or accepted on it
 * are wrapped in this package's stream type, and errors from opening or accepting are translated
 * by parseStreamError. Both public closes go through closeWithError, which also takes the
 * connection out of its transport and ends its resource scope. Each datagram call first asks the
 * transport whether datagrams are on, and receiving adds an optional read deadline to the caller's
 * context.
 */
#include "p2p-stack/p2p/transport/quic/conn.h"

#include <fmt/format.h>

#include "p2p-stack/p2p/transport/quic/stream.h"
#include "p2p-stack/p2p/transport/quic/stream_error.h"
#include "p2p-stack/p2p/transport/quic/transport.h"

namespace p2p::quic {
namespace {

constexpr int kCodeQUICDraft = 460;

base::Error datagramsNotSupported() { return base::Error("datagrams not supported"); }

}  // namespace

conn::conn(std::shared_ptr<::quic::Connection> quic_conn, std::shared_ptr<quic::transport> t,
           std::shared_ptr<network::ConnManagementScope> scope, peer::ID local_peer,
           multiaddr::Multiaddr local_multiaddr, crypto::PubKeyPtr remote_pub_key,
           peer::ID remote_peer, multiaddr::Multiaddr remote_multiaddr, base::Clock& clock)
    : quicConn_(std::move(quic_conn)),
      transport_(std::move(t)),
      localPeer_(std::move(local_peer)),
      localMultiaddr_(std::move(local_multiaddr)),
      remotePeerID_(std::move(remote_peer)),
      remoteMultiaddr_(std::move(remote_multiaddr)),
      remotePubKey_(std::move(remote_pub_key)),
      scope_(std::move(scope)),
      clock_(clock) {}

// Takes no context, so it waits on the background one: a waiting caller is released by a new
// stream or by the connection's end.
base::Result<std::shared_ptr<network::MuxedStream>> conn::AcceptStream() {
  auto s = quicConn_->AcceptStream(base::Background());
  if (!s) return std::unexpected(parseStreamError(std::move(s).error()));
  return std::make_shared<stream>(std::move(*s));
}

base::Result<void> conn::Close() { return closeWithError(0, ""); }

base::Result<void> conn::CloseWithError(network::ConnErrorCode code) {
  return closeWithError(code, "");
}

base::Result<void> conn::closeWithError(::quic::qerr::ApplicationErrorCode code,
                                        std::string_view reason) {
  // Leaves the transport's table first, so that the table no longer holds this connection while it
  // is being closed.
  transport_->removeConn(*quicConn_);
  auto result = quicConn_->CloseWithError(code, reason);
  // A scope ended twice would release its resources twice.
  if (!scopeDone_.exchange(true)) scope_->Done();
  return result;
}

network::ConnectionState conn::ConnState() const {
  // Multiplexer and security stay empty because QUIC provides both itself. The transport name
  // follows the local address: one containing the protocol code above gives "quic", any other
  // "quic-v1".
  return network::ConnectionState{
      .StreamMultiplexer = {},
      .Security = {},
      .Transport = localMultiaddr_.HasProtocol(kCodeQUICDraft) ? "quic" : "quic-v1",
      .UsedEarlyMuxerNegotiation = false};
}

std::string conn::ID() const {
  return fmt::format("{}->{}", localMultiaddr_.String(), remoteMultiaddr_.String());
}

// Derived from the QUIC connection's own context rather than a local flag, so a close by the peer
// counts as well.
bool conn::IsClosed() const { return quicConn_->Context().IsDone(); }

bool conn::datagramsSupported() const { return transport_->datagramsSupported(); }

int conn::MaxDatagramSize() const { return datagramsSupported() ? kMaxDatagramSize : 0; }

// The wrapper holds a shared pointer to this connection, so a stream keeps it alive; the
// connection must itself be owned by a shared_ptr for shared_from_this to work.
base::Result<std::shared_ptr<network::Stream>> conn::NewStream(const base::Context& ctx) {
  auto s = OpenStream(ctx);
  if (!s) return std::unexpected(std::move(s).error());
  return std::make_shared<streamWrapper>(std::move(*s), shared_from_this());
}

base::Result<std::shared_ptr<network::MuxedStream>> conn::OpenStream(const base::Context& ctx) {
  auto s = quicConn_->OpenStreamSync(ctx);
  if (!s) return std::unexpected(parseStreamError(std::move(s).error()));
  return std::make_shared<stream>(std::move(*s));
}

base::Result<base::Bytes> conn::ReceiveDatagram(const base::Context& ctx) {
  if (!datagramsSupported()) return std::unexpected(datagramsNotSupported());
  std::optional<base::Time> deadline;
  {
    // The deadline is copied and the lock released before waiting, so a setter never blocks behind
    // a receive. A deadline set during the wait affects only later calls.
    std::lock_guard lock(deadlineMu_);
    deadline = datagramReadDeadline_;
  }
  if (!deadline) return quicConn_->ReceiveDatagram(ctx);
  // A deadline already reached fails at once, without looking for a datagram that may be waiting.
  if (*deadline <= clock_.Now()) return std::unexpected(base::kDeadlineExceeded);
  // Whichever ends first, the caller's context or the deadline, stops the wait.
  auto [bounded, cancel] = base::WithDeadline(ctx, *deadline, clock_);
  auto result = quicConn_->ReceiveDatagram(bounded);
  cancel();
  return result;
}

base::Result<void> conn::SendDatagram(base::ByteSpan payload) {
  if (!datagramsSupported()) return std::unexpected(datagramsNotSupported());
  return quicConn_->SendDatagram(payload);
}

base::Result<void> conn::SetDatagramReadDeadline(std::optional<base::Time> t) {
  if (!datagramsSupported()) return std::unexpected(datagramsNotSupported());
  std::lock_guard lock(deadlineMu_);
  datagramReadDeadline_ = t;
  return {};
}

network::Transport& conn::Transport() const { return *transport_; }

const network::ConnMultiaddrs& addrsOf(const conn& c) {
  // The reference points into `c` and is valid only as long as the connection lives.
  return static_cast<const network::CapableConn&>(c);
}

}  // namespace p2p::quic
