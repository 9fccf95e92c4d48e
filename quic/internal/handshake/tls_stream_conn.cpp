#include "quic/internal/handshake/tls_stream_conn.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/full_io.h"
#include "quic/internal/handshake/tls_messages.h"

namespace quic::handshake {
namespace {

// TLS 1.3 only; the compatibility mode stays, as middleboxes on a TCP path may want it.
constexpr const char* kPrioritySuffix = ":-VERS-ALL:+VERS-TLS1.3";
constexpr uint8_t kHandshakeRecord = 22;
constexpr size_t kRecordHeaderSize = 5;
// What a server holds of a ClientHello before anything of it is checked.
constexpr size_t kMaxClientHelloBytes = 64 * 1024;

}  // namespace

// The record layer's transport: GnuTLS pulls and pushes through these. None lets an exception
// out; a stream error is kept for the call that made GnuTLS fail.
struct tlsStreamCallbacks {
  static ssize_t Pull(gnutls_transport_ptr_t ptr, void* data, size_t size) noexcept {
    auto& conn = *static_cast<tlsStreamConn*>(ptr);
    auto* out = static_cast<uint8_t*>(data);
    if (conn.replayed_ < conn.replay_.size()) {
      const size_t n = std::min(size, conn.replay_.size() - conn.replayed_);
      std::memcpy(out, conn.replay_.data() + conn.replayed_, n);
      conn.replayed_ += n;
      if (conn.replayed_ == conn.replay_.size()) {
        // Held only until GnuTLS has it all.
        conn.replay_ = base::Bytes();
        conn.replayed_ = 0;
      }
      return static_cast<ssize_t>(n);
    }
    try {
      auto n = conn.stream_.Read(std::span(out, size));
      if (n) return static_cast<ssize_t>(*n);
      if (n.error().Is(base::kEOF)) return 0;
      // A timed-out read leaves the record layer as it was, so a later read may go on.
      gnutls_transport_set_errno(conn.session_, n.error().IsTimeout() ? EAGAIN : ECONNRESET);
      conn.read_err_ = n.error();
    } catch (...) {
      gnutls_transport_set_errno(conn.session_, EIO);
    }
    return -1;
  }

  static ssize_t Push(gnutls_transport_ptr_t ptr, const void* data, size_t size) noexcept {
    auto& conn = *static_cast<tlsStreamConn*>(ptr);
    try {
      auto ok =
          base::WriteFull(conn.stream_, base::ByteSpan(static_cast<const uint8_t*>(data), size));
      if (ok) return static_cast<ssize_t>(size);
      conn.write_err_ = ok.error();
    } catch (...) {
    }
    // A record cut short cannot be resumed: the write side is done.
    gnutls_transport_set_errno(conn.session_, ECONNRESET);
    return -1;
  }

  // Pull blocks under the stream's own deadlines, so there is never a reason to wait first.
  static int PullTimeout(gnutls_transport_ptr_t /*ptr*/, unsigned /*ms*/) noexcept { return 1; }
};

tlsStreamConn::tlsStreamConn(TLSConfig config, RecordStream& stream)
    : tlsSession(std::move(config)), stream_(stream) {}

base::Result<std::unique_ptr<tlsStreamConn>> tlsStreamConn::NewClient(TLSConfig config,
                                                                      RecordStream& stream) {
  std::unique_ptr<tlsStreamConn> conn(new tlsStreamConn(std::move(config), stream));
  if (auto ok = conn->Setup(false); !ok) return std::unexpected(ok.error());
  return conn;
}

base::Result<std::unique_ptr<tlsStreamConn>> tlsStreamConn::NewServer(TLSConfig config,
                                                                      RecordStream& stream) {
  std::unique_ptr<tlsStreamConn> conn(new tlsStreamConn(std::move(config), stream));
  if (auto ok = conn->Setup(true); !ok) return std::unexpected(ok.error());
  return conn;
}

base::Result<void> tlsStreamConn::Setup(bool server) {
  // No session resumption over streams: tickets are neither sent nor asked for.
  const unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS;
  if (auto ok = InitSession(server, flags, kPrioritySuffix); !ok) return ok;
  // The caller bounds the handshake through the stream; GnuTLS's own timer would need a pull
  // that waits, which a stream cannot offer.
  gnutls_handshake_set_timeout(session_, 0);
  gnutls_transport_set_ptr(session_, this);
  gnutls_transport_set_pull_function(session_, tlsStreamCallbacks::Pull);
  gnutls_transport_set_pull_timeout_function(session_, tlsStreamCallbacks::PullTimeout);
  gnutls_transport_set_push_function(session_, tlsStreamCallbacks::Push);
  return {};
}

base::Result<void> tlsStreamConn::ApplyPerClientConfig(const base::Context& ctx) {
  base::Bytes message;
  for (;;) {
    const size_t start = replay_.size();
    replay_.resize(start + kRecordHeaderSize);
    if (auto ok = base::ReadFull(stream_, std::span(replay_).subspan(start)); !ok) {
      return std::unexpected(base::Wrap(ok.error(), "tls: reading the ClientHello"));
    }
    // Not a handshake record: GnuTLS refuses it with the proper alert.
    if (replay_[start] != kHandshakeRecord) return {};
    const size_t length = base::LoadUint16(base::ByteSpan(replay_).subspan(start + 3));
    if (replay_.size() + length > kMaxClientHelloBytes) {
      return std::unexpected(
          base::Errorf("tls: ClientHello larger than {} bytes", kMaxClientHelloBytes));
    }
    replay_.resize(replay_.size() + length);
    if (auto ok = base::ReadFull(stream_, std::span(replay_).last(length)); !ok) {
      return std::unexpected(base::Wrap(ok.error(), "tls: reading the ClientHello"));
    }
    const base::ByteSpan body = base::ByteSpan(replay_).last(length);
    message.insert(message.end(), body.begin(), body.end());
    if (auto len = CompleteMessageLength(message)) {
      message.resize(*len);
      break;
    }
  }
  ClientHelloInfo info{.ServerName = ClientHelloServerName(message),
                       .SupportedProtos = ClientHelloALPN(message),
                       .Context = ctx};
  if (config_.GetConfigForClient) {
    auto chosen = config_.GetConfigForClient(info);
    if (!chosen)
      return std::unexpected(base::Wrap(chosen.error(), "tls: per-client configuration"));
    if (*chosen) {
      // GnuTLS fixes ALPN and the peer check when the session is made: make it anew.
      config_ = std::move(**chosen);
      if (auto ok = Setup(true); !ok) return ok;
    }
  }
  if (config_.GetCertificate) {
    auto certificates = config_.GetCertificate(info);
    if (!certificates) {
      return std::unexpected(base::Wrap(certificates.error(), "tls: per-client certificate"));
    }
    if (*certificates) {
      config_.Certificates = std::move(*certificates);
      if (int rv =
              gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, config_.Certificates.get());
          rv < 0) {
        return std::unexpected(Fail(rv));
      }
    }
  }
  return {};
}

base::Error tlsStreamConn::StreamError(int rv, const std::optional<base::Error>& stream_err) {
  if (stream_err && (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_PULL_ERROR ||
                     rv == GNUTLS_E_PUSH_ERROR || rv == GNUTLS_E_INTERRUPTED)) {
    return base::Wrap(*stream_err, "tls");
  }
  return base::Errorf("tls: {}", gnutls_strerror(rv));
}

base::Error tlsStreamConn::HandshakeFailed(int rv) {
  if (rv == GNUTLS_E_FATAL_ALERT_RECEIVED) {
    alert_ = static_cast<uint8_t>(gnutls_alert_get(session_));
  } else if (read_err_ || write_err_) {
    // The stream is gone or timed out: no alert can reach the peer.
    base::Error err = StreamError(rv, read_err_ ? read_err_ : write_err_);
    if (!failure_) failure_ = err;
    return err;
  } else if (!alert_) {
    int level = 0;
    const int alert = gnutls_error_to_alert(rv, &level);
    if (alert >= 0) {
      alert_ = static_cast<uint8_t>(alert);
      gnutls_alert_send(session_, GNUTLS_AL_FATAL, static_cast<gnutls_alert_description_t>(alert));
    }
  }
  return Fail(rv);
}

base::Result<void> tlsStreamConn::Handshake(const base::Context& ctx) {
  if (server_ && (config_.GetConfigForClient || config_.GetCertificate)) {
    if (auto ok = ApplyPerClientConfig(ctx); !ok) return ok;
  }
  for (;;) {
    const int rv = gnutls_handshake(session_);
    if (rv == 0) {
      done_ = true;
      return {};
    }
    // Warning alerts and interrupted calls do not end a handshake.
    if (rv != GNUTLS_E_AGAIN && gnutls_error_is_fatal(rv) == 0) continue;
    return std::unexpected(HandshakeFailed(rv));
  }
}

base::Result<size_t> tlsStreamConn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  for (;;) {
    const ssize_t n = gnutls_record_recv(session_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0 || n == GNUTLS_E_PREMATURE_TERMINATION) return std::unexpected(base::kEOF);
    if (n == GNUTLS_E_AGAIN && read_err_) {
      base::Error err = std::move(*read_err_);
      read_err_.reset();
      return std::unexpected(base::Wrap(std::move(err), "tls"));
    }
    if (n != GNUTLS_E_AGAIN && gnutls_error_is_fatal(static_cast<int>(n)) == 0) continue;
    return std::unexpected(StreamError(static_cast<int>(n), read_err_));
  }
}

base::Result<size_t> tlsStreamConn::Write(base::ByteSpan data) {
  std::lock_guard lock(write_mu_);
  if (write_failed_) return std::unexpected(*write_failed_);
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = gnutls_record_send(session_, data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == GNUTLS_E_INTERRUPTED) continue;
    write_failed_ = StreamError(static_cast<int>(n), write_err_);
    return std::unexpected(*write_failed_);
  }
  return data.size();
}

base::Result<void> tlsStreamConn::CloseWrite() {
  std::unique_lock lock(write_mu_, std::try_to_lock);
  // A writer blocked on a peer that reads nothing must not hold up closing.
  if (!lock.owns_lock()) return std::unexpected(base::Error("tls: a write is in progress"));
  if (write_failed_) return std::unexpected(*write_failed_);
  if (int rv = gnutls_bye(session_, GNUTLS_SHUT_WR); rv < 0) {
    write_failed_ = StreamError(rv, write_err_);
    return std::unexpected(*write_failed_);
  }
  write_failed_ = base::Error("tls: write after close");
  return {};
}

TLSConnectionState tlsStreamConn::ConnectionState() const {
  return TLSConnectionState{.HandshakeComplete = done_,
                            .NegotiatedProtocol = NegotiatedProtocol(),
                            .ServerName = server_ ? std::string() : config_.ServerName,
                            .PeerCertificates = PeerCertificates()};
}

}  // namespace quic::handshake
