/*
 * Adapts yamux sessions and streams to the network layer's muxer interfaces. NewConn starts a
 * server or client session over a raw connection and wraps it in a MuxedConn, whose OpenStream and
 * AcceptStream wrap each resulting stream in a MuxedStream. Calls are forwarded to the wrapped
 * object, and errors from opening, accepting, reading and writing pass through ParseError, so
 * callers see network error types instead of yamux ones.
 */
#include "p2p-stack/p2p/muxer/yamux/transport.h"

#include <limits>

#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/core/network/resource_manager.h"
#include "p2p-stack/p2p/muxer/yamux/errors.h"
#include "p2p-stack/p2p/muxer/yamux/session.h"

namespace p2p::yamux {

namespace {

template <typename T>
base::Result<T> Mapped(base::Result<T> r) {
  if (!r) return std::unexpected(ParseError(r.error()));
  return r;
}

class MuxedStream final : public network::MuxedStream {
 public:
  explicit MuxedStream(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

  base::Result<void> Close() override { return stream_->Close(); }
  base::Result<void> CloseRead() override { return stream_->CloseRead(); }
  base::Result<void> CloseWrite() override { return stream_->CloseWrite(); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return Mapped(stream_->Read(buf)); }
  // A plain reset is sent as code 0, so the peer cannot tell it from ResetWithError(0).
  base::Result<void> Reset() override { return ResetWithError(0); }
  base::Result<void> ResetWithError(network::StreamErrorCode code) override {
    return stream_->Reset(code);
  }
  base::Result<void> SetDeadline(std::optional<base::Time> t) override {
    stream_->SetDeadline(t);
    return {};
  }
  base::Result<void> SetReadDeadline(std::optional<base::Time> t) override {
    stream_->SetReadDeadline(t);
    return {};
  }
  base::Result<void> SetWriteDeadline(std::optional<base::Time> t) override {
    stream_->SetWriteDeadline(t);
    return {};
  }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    return Mapped(stream_->Write(data));
  }

 private:
  // Shared with the session, so dropping this wrapper neither closes nor resets the stream.
  std::shared_ptr<Stream> stream_;
};

class MuxedConn final : public network::MuxedConn {
 public:
  explicit MuxedConn(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  base::Result<std::shared_ptr<network::MuxedStream>> AcceptStream() override {
    auto s = session_->AcceptStream();
    if (!s) return std::unexpected(ParseError(s.error()));
    return std::make_shared<MuxedStream>(*s);
  }
  // With no code, no go-away frame is sent: the peer just sees the connection end.
  base::Result<void> Close() override { return session_->Close(ErrSessionShutdown, std::nullopt); }
  base::Result<void> CloseWithError(network::ConnErrorCode code) override {
    // The code is used twice: CloseWithError(7) makes 7 the local cause, marked as not remote, and
    // also sends it to the peer in a go-away frame.
    return session_->Close(NewGoAwayError(code, false), code);
  }
  bool IsClosed() const override { return session_->IsClosed(); }
  base::Result<std::shared_ptr<network::MuxedStream>> OpenStream(
      const base::Context& ctx) override {
    auto s = session_->OpenStream(ctx);
    if (!s) return std::unexpected(ParseError(s.error()));
    return std::make_shared<MuxedStream>(*s);
  }

 private:
  std::shared_ptr<Session> session_;
};

}  // namespace

base::Result<std::shared_ptr<network::MuxedConn>> Transport::NewConn(
    std::shared_ptr<network::RawConn> conn, bool is_server,
    std::shared_ptr<network::PeerScope> scope) {
  MemoryManagerFactory memory;
  // Without a scope the factory stays empty and stream windows grow without reserving memory. With
  // one, each call of the factory opens a new span, and the captured pointer keeps the scope alive
  // as long as the factory.
  if (scope) {
    memory = [scope]() -> base::Result<std::shared_ptr<MemoryManager>> {
      return scope->BeginSpan();
    };
  }
  auto session = is_server ? Session::Server(std::move(conn), config_, std::move(memory))
                           : Session::Client(std::move(conn), config_, std::move(memory));
  if (!session) return std::unexpected(session.error());
  return std::make_shared<MuxedConn>(std::move(*session));
}

// Receive windows start at 256 KiB and can double six times to reach the 16 MiB cap. A ReadBufSize
// of 0 means the session reads the connection without a buffer in front. The incoming stream limit
// is the largest uint32_t, so in practice it does not bind.
yamux::Config DefaultConfig() {
  return yamux::Config{
      .AcceptBacklog = 256,
      .PingBacklog = 32,
      .EnableKeepAlive = true,
      .KeepAliveInterval = 30s,
      .MeasureRTTInterval = 30s,
      .ConnectionWriteTimeout = 10s,
      .MaxIncomingStreams = std::numeric_limits<uint32_t>::max(),
      .InitialStreamWindowSize = 256 * 1024,
      .MaxStreamWindowSize = 16 * 1024 * 1024,
      .ReadBufSize = 0,
      .WriteCoalesceDelay = 100us,
      .MaxMessageSize = 64 * 1024,
  };
}

const std::shared_ptr<Transport>& DefaultTransport() {
  // The pointer is allocated once, on first use, and never freed, so code that runs during static
  // destruction can still use the transport.
  static const auto& transport =
      *new std::shared_ptr<Transport>(std::make_shared<Transport>(DefaultConfig()));
  return transport;
}

// Errors that carry a code are matched first, so the code and the remote flag survive even if the
// error also matches ErrStreamReset. The original error is kept as TransportError. Anything
// unmatched, such as EOF or a time-out, is returned unchanged, so callers can still test for it.
base::Error ParseError(const base::Error& err) {
  if (const auto* se = err.As<StreamError>()) {
    return network::StreamError{
        .ErrorCode = se->ErrorCode, .Remote = se->Remote, .TransportError = err}
        .ToError();
  }
  if (const auto* ge = err.As<GoAwayError>()) {
    return network::ConnError{
        .Remote = ge->Remote, .ErrorCode = ge->ErrorCode, .TransportError = err}
        .ToError();
  }
  if (err.Is(ErrStreamReset)) return base::Errorf("{}: {}", network::ErrReset, err);
  return err;
}

}  // namespace p2p::yamux
