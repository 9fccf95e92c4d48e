#pragma once

#include <gnutls/gnutls.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/handshake/tls_session.h"

namespace quic::handshake {

// What the TLS layer reports, in the order it happened.
enum class TLSEventKind : uint8_t {
  kNoEvent = 0,
  kSetReadSecret = 1,
  kSetWriteSecret = 2,
  kWriteData = 3,
  kTransportParameters = 4,
  kRejectedEarlyData = 6,
  kHandshakeDone = 7,
  kStoreSession = 9,
};

struct TLSEvent {
  TLSEventKind Kind = TLSEventKind::kNoEvent;
  gnutls_record_encryption_level_t Level = GNUTLS_ENCRYPTION_LEVEL_INITIAL;
  base::Bytes Data{};  // secret, handshake bytes or the peer's transport parameters
  uint16_t Suite = 0;
};

struct TLSConnectionState {
  bool HandshakeComplete = false;
  bool DidResume = false;
  uint16_t CipherSuite = 0;
  std::string NegotiatedProtocol{};
  std::string ServerName{};
  // The certificates the peer presented in this handshake (DER, its own first), as its check
  // saw them; empty before they arrive.
  std::vector<base::Bytes> PeerCertificates{};
};

// The questions TLS asks while it works; answered on the spot because GnuTLS waits for them.
class quicTLSHandler {
 public:
  virtual ~quicTLSHandler() = default;
  // Our transport parameters, when the server is about to send them.
  [[nodiscard]] virtual base::Bytes TransportParametersRequired() = 0;
  // A server is about to resume a session carrying `extra`, whose ticket allowed early data or
  // not; true to accept early data.
  [[nodiscard]] virtual bool ResumeSession(const std::vector<base::Bytes>& extra,
                                           bool early_data) = 0;
};

// True while GnuTLS, on this thread, decides on early data for a resumed session the handler
// refused it for: the replay check then turns the early data down, which is GnuTLS's way of
// rejecting 0-RTT without failing the handshake.
[[nodiscard]] bool EarlyDataRefusedOnThisThread();

// One GnuTLS session in QUIC mode: no record layer, handshake bytes in per level, TLS events
// out. Every callback of GnuTLS only records what happened (or asks the handler); nothing
// throws across GnuTLS. Single-threaded.
class quicTLSConn final : public tlsSession {
 public:
  // `resume`: a stored session to resume; `early_data`: offer 0-RTT with it.
  [[nodiscard]] static base::Result<std::unique_ptr<quicTLSConn>> NewClient(
      TLSConfig& config, quicTLSHandler& handler, base::Bytes transport_parameters,
      const ClientSessionState* resume, bool early_data);
  [[nodiscard]] static base::Result<std::unique_ptr<quicTLSConn>> NewServer(TLSConfig& config,
                                                                            quicTLSHandler& handler,
                                                                            bool allow_early_data);

  // `ctx` is what the server's per-client callbacks see in ClientHelloInfo::Context.
  [[nodiscard]] base::Result<void> Start(const base::Context& ctx);
  [[nodiscard]] base::Result<void> HandleData(gnutls_record_encryption_level_t level,
                                              base::ByteSpan data);
  [[nodiscard]] TLSEvent NextEvent();
  // Server: one NewSessionTicket carrying `extra`, queued as Application-level bytes.
  [[nodiscard]] base::Result<void> SendSessionTicket(bool early_data, base::Bytes extra);
  // Client: the session as it stands, for the cache.
  [[nodiscard]] base::Result<ClientSessionState> SessionState() const;
  [[nodiscard]] TLSConnectionState ConnectionState() const;
  [[nodiscard]] base::Result<void> Close();

 private:
  friend struct quicTLSCallbacks;
  quicTLSConn(TLSConfig& config, quicTLSHandler& handler);
  [[nodiscard]] base::Result<void> Setup(bool server, unsigned flags);
  [[nodiscard]] base::Result<void> SetupServer();
  [[nodiscard]] base::Result<void> Advance();
  [[nodiscard]] base::Result<void> Write(gnutls_record_encryption_level_t level,
                                         base::ByteSpan data);
  // A failed callback of the server's configuration: the handshake ends with internal_error.
  [[nodiscard]] base::Error CallbackFailed(const base::Error& err);
  [[nodiscard]] base::Result<void> HandleClientHello(base::ByteSpan data);
  [[nodiscard]] base::Result<void> ApplyPerClientConfig(base::ByteSpan client_hello);
  void DecideEarlyData(base::ByteSpan client_hello);
  // Client: reads what GnuTLS does not report from the server's messages.
  void Inspect(gnutls_record_encryption_level_t level, base::ByteSpan data);
  [[nodiscard]] std::optional<base::Bytes> FirstMessage(base::ByteSpan data);

  quicTLSHandler& handler_;
  bool allow_early_data_ = false;
  base::Context ctx_;
  // Set by the server's certificate callback for this connection.
  std::shared_ptr<gnutls_certificate_credentials_st> certificates_;
  std::string client_server_name_;
  bool started_ = false;
  bool done_ = false;
  bool early_data_offered_ = false;
  // Until the driver accepted a resumed session's early data.
  bool refuse_early_data_ = true;
  base::Bytes transport_parameters_;
  std::deque<TLSEvent> events_;
  bool first_message_seen_ = false;
  base::Bytes first_message_;
  bool ticket_allows_early_data_ = false;
};

}  // namespace quic::handshake
