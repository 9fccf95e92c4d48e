/*
 * Runs a TLS 1.3 handshake through GnuTLS for QUIC, which carries the handshake messages itself.
 * Peer data enters through HandleData, which steps the handshake; the GnuTLS callbacks queue
 * outgoing bytes, secrets and transport parameters as events that the caller drains with
 * NextEvent. A server first collects the whole ClientHello to choose its configuration and decide
 * on early data, while a client looks into the server's messages for what GnuTLS does not report.
 * Setup happens in NewClient or NewServer, before Start makes the first step.
 */
#include "quic/internal/handshake/quic_tls_conn.h"

#include <cstring>

#include <fmt/format.h>

#include "quic/internal/handshake/cipher_suite.h"
#include "quic/internal/handshake/tls_messages.h"

namespace quic::handshake {
namespace {

constexpr unsigned kTransportParametersExtension = 0x39;
// TLS 1.3 only, without the middlebox compatibility mode QUIC forbids, and only the suites QUIC
// packets can be protected with.
constexpr const char* kPrioritySuffix =
    ":-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:-AES-128-CCM:-AES-128-CCM-8";

// The connection on whose behalf GnuTLS runs on this thread; the replay check gets no session of
// its own.
thread_local quicTLSConn* current_conn = nullptr;

// Sets the thread's current connection for one scope and then restores the previous one, so nested
// calls for different connections unwind correctly. A copy would restore the saved value a second
// time, hence no copying.
class CurrentConn {
 public:
  explicit CurrentConn(quicTLSConn* conn) : saved_(current_conn) { current_conn = conn; }
  ~CurrentConn() { current_conn = saved_; }
  CurrentConn(const CurrentConn&) = delete;
  CurrentConn& operator=(const CurrentConn&) = delete;

 private:
  quicTLSConn* saved_;
};

// Returns 0 for a cipher outside these three. Secret turns that into an error, while
// ConnectionState passes the 0 on to its caller.
uint16_t SuiteOf(gnutls_cipher_algorithm_t cipher) {
  switch (cipher) {
    case GNUTLS_CIPHER_AES_128_GCM:
      return kTLSAES128GCMSHA256;
    case GNUTLS_CIPHER_AES_256_GCM:
      return kTLSAES256GCMSHA384;
    case GNUTLS_CIPHER_CHACHA20_POLY1305:
      return kTLSChaCha20Poly1305SHA256;
    default:
      return 0;
  }
}

}  // namespace

// The GnuTLS callbacks. Each records into its connection and returns a GnuTLS code; none lets an
// exception out.
struct quicTLSCallbacks {
  // Answers false when no CurrentConn guard is active on this thread, so it means something only
  // during a call into GnuTLS made under such a guard.
  static bool Refused() { return current_conn != nullptr && current_conn->refuse_early_data_; }

  // The downcast holds because these callbacks are registered only on sessions that
  // quicTLSConn::Setup has prepared.
  static quicTLSConn& Conn(gnutls_session_t s) {
    return static_cast<quicTLSConn&>(tlsSession::Of(s));
  }

  // GnuTLS is C code that an exception must not unwind through, so a failed allocation is reported
  // as an error code.
  static int Push(gnutls_session_t s, TLSEvent ev) noexcept {
    try {
      Conn(s).events_.push_back(std::move(ev));
      return 0;
    } catch (...) {
      return GNUTLS_E_MEMORY_ERROR;
    }
  }

  // Named from GnuTLS's point of view: it delivers the handshake bytes that GnuTLS wants sent to
  // the peer, so they become a kWriteData event.
  static int HandshakeRead(gnutls_session_t s, gnutls_record_encryption_level_t level,
                           gnutls_handshake_description_t htype, const void* data,
                           size_t size) noexcept {
    // QUIC has no ChangeCipherSpec.
    if (htype == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;
    const auto* p = static_cast<const uint8_t*>(data);
    // The byte copy is made before Push is entered, so the handler inside Push would not catch its
    // allocation failure.
    try {
      return Push(s, TLSEvent{.Kind = TLSEventKind::kWriteData,
                              .Level = level,
                              .Data = base::Bytes(p, p + size)});
    } catch (...) {
      return GNUTLS_E_MEMORY_ERROR;
    }
  }

  static int Secret(gnutls_session_t s, gnutls_record_encryption_level_t level,
                    const void* read_secret, const void* write_secret, size_t size) noexcept {
    // Early secrets come before the handshake's own cipher is negotiated, so their cipher has to
    // be asked for separately.
    const uint16_t suite = SuiteOf(
        level == GNUTLS_ENCRYPTION_LEVEL_EARLY ? gnutls_early_cipher_get(s) : gnutls_cipher_get(s));
    if (suite == 0) return GNUTLS_E_UNIMPLEMENTED_FEATURE;
    try {
      // One call can carry both directions or just one; 0-RTT, for example, flows only from client
      // to server. A null pointer marks the absent direction, and the read secret is queued before
      // the write secret.
      for (auto [kind, secret] : {std::pair{TLSEventKind::kSetReadSecret, read_secret},
                                  std::pair{TLSEventKind::kSetWriteSecret, write_secret}}) {
        if (secret == nullptr) continue;
        const auto* p = static_cast<const uint8_t*>(secret);
        if (int rv = Push(s, TLSEvent{.Kind = kind,
                                      .Level = level,
                                      .Data = base::Bytes(p, p + size),
                                      .Suite = suite});
            rv != 0) {
          return rv;
        }
      }
      return 0;
    } catch (...) {
      return GNUTLS_E_MEMORY_ERROR;
    }
  }

  static int Alert(gnutls_session_t s, gnutls_record_encryption_level_t /*level*/,
                   gnutls_alert_level_t /*alert_level*/, gnutls_alert_description_t desc) noexcept {
    quicTLSConn& conn = Conn(s);
    // The first alert wins, so a later one cannot hide the original cause.
    if (!conn.alert_) conn.alert_ = static_cast<uint8_t>(desc);
    return 0;
  }

  static int ParamsReceived(gnutls_session_t s, const unsigned char* data, size_t len) noexcept {
    try {
      return Push(s, TLSEvent{.Kind = TLSEventKind::kTransportParameters,
                              .Data = base::Bytes(data, data + len)});
    } catch (...) {
      return GNUTLS_E_MEMORY_ERROR;
    }
  }

  static int ParamsSend(gnutls_session_t s, gnutls_buffer_t buf) noexcept {
    quicTLSConn& conn = Conn(s);
    try {
      // A server asks its handler only now, while its reply is being built, whereas a client sends
      // the bytes it was given at construction.
      const base::Bytes params =
          conn.server_ ? conn.handler_.TransportParametersRequired() : conn.transport_parameters_;
      if (int rv = gnutls_buffer_append_data(buf, params.data(), params.size()); rv < 0) {
        return rv;
      }
      // To GnuTLS a plain 0 means that the extension is left out. GNUTLS_E_INT_RET_0 makes it send
      // the extension with an empty body instead.
      return params.empty() ? GNUTLS_E_INT_RET_0 : static_cast<int>(params.size());
    } catch (...) {
      return GNUTLS_E_MEMORY_ERROR;
    }
  }

  // Client: after a NewSessionTicket the session is worth storing.
  static int Hook(gnutls_session_t s, unsigned htype, unsigned when, unsigned incoming,
                  const gnutls_datum_t* /*msg*/) noexcept {
    if (when != GNUTLS_HOOK_POST || incoming == 0) return 0;
    if (htype == GNUTLS_HANDSHAKE_NEW_SESSION_TICKET) {
      return Push(s, TLSEvent{.Kind = TLSEventKind::kStoreSession});
    }
    return 0;
  }
};

bool EarlyDataRefusedOnThisThread() { return quicTLSCallbacks::Refused(); }

quicTLSConn::quicTLSConn(TLSConfig& config, quicTLSHandler& handler)
    : tlsSession(config), handler_(handler) {}

base::Result<std::unique_ptr<quicTLSConn>> quicTLSConn::NewClient(TLSConfig& config,
                                                                  quicTLSHandler& handler,
                                                                  base::Bytes transport_parameters,
                                                                  const ClientSessionState* resume,
                                                                  bool early_data) {
  std::unique_ptr<quicTLSConn> conn(new quicTLSConn(config, handler));
  conn->transport_parameters_ = std::move(transport_parameters);
  // QUIC does not use the EndOfEarlyData message, so GnuTLS must neither send it nor wait for it.
  unsigned flags = GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA;
  if (resume != nullptr && early_data) flags |= GNUTLS_ENABLE_EARLY_DATA;
  if (auto ok = conn->Setup(false, flags); !ok) return std::unexpected(ok.error());
  if (resume != nullptr) {
    gnutls_datum_t d{const_cast<uint8_t*>(resume->TLSData.data()),
                     static_cast<unsigned>(resume->TLSData.size())};
    // A session GnuTLS no longer takes means a full handshake, not a failure.
    if (gnutls_session_set_data(conn->session_, d.data, d.size) == 0) {
      // Set only once GnuTLS has accepted the stored session. Otherwise no early data was offered,
      // and Inspect must not report a rejection.
      conn->early_data_offered_ = early_data;
    }
  }
  return conn;
}

base::Result<std::unique_ptr<quicTLSConn>> quicTLSConn::NewServer(TLSConfig& config,
                                                                  quicTLSHandler& handler,
                                                                  bool allow_early_data) {
  std::unique_ptr<quicTLSConn> conn(new quicTLSConn(config, handler));
  // Has to precede SetupServer, which reads it to choose the session flags.
  conn->allow_early_data_ = allow_early_data;
  if (auto ok = conn->SetupServer(); !ok) return std::unexpected(ok.error());
  return conn;
}

// Runs once from NewServer and again from ApplyPerClientConfig when a client gets its own
// configuration, so everything that depends on config_ is read afresh here.
base::Result<void> quicTLSConn::SetupServer() {
  // Automatic tickets are turned off because SendSessionTicket must send them itself to link each
  // ticket with the application's data.
  unsigned flags = GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA;
  const bool early = allow_early_data_ && !config_.SessionTicketsDisabled;
  if (early) flags |= GNUTLS_ENABLE_EARLY_DATA;
  if (auto ok = Setup(true, flags); !ok) return ok;
  if (!config_.SessionTicketsDisabled) {
    if (int rv = gnutls_session_ticket_enable_server(session_, &config_.SessionTicketKey());
        rv < 0) {
      return std::unexpected(Fail(rv));
    }
    // Early data only ever with replay protection.
    gnutls_anti_replay_enable(session_, config_.AntiReplay());
    // QUIC requires this value in tickets that permit 0-RTT; the real limit on early data comes
    // from QUIC's flow control.
    if (early) gnutls_record_set_max_early_data_size(session_, 0xffffffff);
  }
  return {};
}

base::Result<void> quicTLSConn::Setup(bool server, unsigned flags) {
  if (auto ok = InitSession(server, flags, kPrioritySuffix); !ok) return ok;
  gnutls_handshake_set_read_function(session_, quicTLSCallbacks::HandshakeRead);
  gnutls_handshake_set_secret_function(session_, quicTLSCallbacks::Secret);
  gnutls_alert_set_read_function(session_, quicTLSCallbacks::Alert);
  // The flags place the extension in the ClientHello and in EncryptedExtensions, the two messages
  // in which QUIC endpoints exchange transport parameters.
  if (int rv = gnutls_session_ext_register(
          session_, "quic_transport_parameters", kTransportParametersExtension, GNUTLS_EXT_TLS,
          quicTLSCallbacks::ParamsReceived, quicTLSCallbacks::ParamsSend, nullptr, nullptr, nullptr,
          GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
      rv < 0) {
    return std::unexpected(Fail(rv));
  }
  if (!server) {
    gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_POST,
                                       quicTLSCallbacks::Hook);
  }
  return {};
}

base::Result<void> quicTLSConn::Advance() {
  // The handshake must not be run again once complete; later messages, such as tickets, are
  // handled by the gnutls_handshake_write call in Write.
  if (done_) return {};
  const int rv = gnutls_handshake(session_);
  if (rv == 0) {
    done_ = true;
    // Queued after gnutls_handshake returns, so it follows the events that the callbacks added
    // during that call.
    events_.push_back(TLSEvent{.Kind = TLSEventKind::kHandshakeDone});
    return {};
  }
  // A non-fatal code usually means that more peer data is needed. It counts as success, and the
  // caller sees completion only through the kHandshakeDone event.
  if (gnutls_error_is_fatal(rv) == 0) return {};
  return std::unexpected(Fail(rv));
}

base::Result<void> quicTLSConn::Start(const base::Context& ctx) {
  CurrentConn guard(this);
  // Stored before the first step because ApplyPerClientConfig later hands it to the application's
  // callbacks.
  ctx_ = ctx;
  started_ = true;
  return Advance();
}

// Turns an error from an application callback into a TLS failure. Without an earlier alert, an
// error "x" becomes "tls: x (alert 80)", 80 being internal_error. An alert or failure recorded
// before is kept.
base::Error quicTLSConn::CallbackFailed(const base::Error& err) {
  constexpr uint8_t kInternalError = GNUTLS_A_INTERNAL_ERROR;
  if (!alert_) alert_ = kInternalError;
  base::Error failed = base::Error::WithCauses(
      TLSAlertError{*alert_}, fmt::format("tls: {} (alert {})", err.Message(), *alert_), {err});
  if (!failure_) failure_ = failed;
  return failed;
}

base::Result<void> quicTLSConn::ApplyPerClientConfig(base::ByteSpan client_hello) {
  ClientHelloInfo info{.ServerName = ClientHelloServerName(client_hello),
                       .SupportedProtos = ClientHelloALPN(client_hello),
                       .Context = ctx_};
  client_server_name_ = info.ServerName;
  // The configuration comes before the certificate for two reasons: the chosen one may bring its
  // own GetCertificate, and SetupServer makes a new session, on which credentials set earlier
  // would be missing.
  if (config_.GetConfigForClient) {
    auto chosen = config_.GetConfigForClient(info);
    if (!chosen) return std::unexpected(CallbackFailed(chosen.error()));
    if (*chosen) {
      // GnuTLS fixes early data, tickets and ALPN when the session is made: make it anew.
      config_ = std::move(**chosen);
      if (auto ok = SetupServer(); !ok) return ok;
    }
  }
  if (config_.GetCertificate) {
    auto certificates = config_.GetCertificate(info);
    if (!certificates) return std::unexpected(CallbackFailed(certificates.error()));
    if (*certificates) {
      // GnuTLS keeps only a pointer to the credentials, so this member has to hold them for as
      // long as the session uses them.
      certificates_ = std::move(*certificates);
      if (int rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, certificates_.get());
          rv < 0) {
        return std::unexpected(Fail(rv));
      }
    }
  }
  return {};
}

void quicTLSConn::DecideEarlyData(base::ByteSpan client_hello) {
  auto identity = ClientHelloFirstPSKIdentity(client_hello);
  if (!identity) return;
  // A ticket whose data is gone resumes without our data, which refuses early data.
  const SessionExtra extra = config_.LookUpTicket(*identity).value_or(SessionExtra{});
  // The handler is asked whenever the client offers a ticket, even one that is no longer known.
  // Its refusal reaches GnuTLS's replay check through current_conn.
  refuse_early_data_ = !handler_.ResumeSession(extra.Extra, extra.EarlyData);
}

// The server holds the ClientHello back until it is whole: the per-client configuration and the
// early-data decision have to be in place before GnuTLS reads it.
base::Result<void> quicTLSConn::HandleClientHello(base::ByteSpan data) {
  first_message_.insert(first_message_.end(), data.begin(), data.end());
  auto len = CompleteMessageLength(first_message_);
  // An incomplete ClientHello is no error: the bytes stay buffered and GnuTLS sees nothing until
  // the rest arrives.
  if (!len) return {};
  first_message_seen_ = true;
  const base::Bytes received = std::move(first_message_);
  // Parsing is limited to the first message, but the Write below passes on everything received.
  // With 600 bytes buffered and a 560-byte ClientHello, the callbacks see 560 bytes and GnuTLS
  // gets all 600.
  const base::ByteSpan client_hello = base::ByteSpan(received).first(*len);
  if (auto ok = ApplyPerClientConfig(client_hello); !ok) return ok;
  DecideEarlyData(client_hello);
  return Write(GNUTLS_ENCRYPTION_LEVEL_INITIAL, received);
}

std::optional<base::Bytes> quicTLSConn::FirstMessage(base::ByteSpan data) {
  first_message_.insert(first_message_.end(), data.begin(), data.end());
  auto len = CompleteMessageLength(first_message_);
  if (!len) return std::nullopt;
  first_message_seen_ = true;
  // Bytes of following messages can be dropped here, because this buffer is only for inspection
  // and HandleData gives GnuTLS the original data.
  first_message_.resize(*len);
  return std::move(first_message_);
}

// Runs before the same data is written to GnuTLS, so a kRejectedEarlyData event comes ahead of
// whatever events that data triggers.
void quicTLSConn::Inspect(gnutls_record_encryption_level_t level, base::ByteSpan data) {
  if (level == GNUTLS_ENCRYPTION_LEVEL_APPLICATION) {
    // Each NewSessionTicket arrives whole; it tells whether the stored session may do 0-RTT.
    ticket_allows_early_data_ = AllowsEarlyData(data);
    return;
  }
  // GnuTLS does not tell the client whether the server took its early data; the server's
  // EncryptedExtensions, its first message at the Handshake level, does.
  if (first_message_seen_ || level != GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE) return;
  auto message = FirstMessage(data);
  if (!message) return;
  if (early_data_offered_ && !AllowsEarlyData(*message)) {
    events_.push_back(TLSEvent{.Kind = TLSEventKind::kRejectedEarlyData});
  }
}

base::Result<void> quicTLSConn::HandleData(gnutls_record_encryption_level_t level,
                                           base::ByteSpan data) {
  CurrentConn guard(this);
  if (server_) {
    // Only the first message takes this detour; once it has been seen, later Initial data goes
    // straight to Write.
    if (level == GNUTLS_ENCRYPTION_LEVEL_INITIAL && !first_message_seen_) {
      return HandleClientHello(data);
    }
  } else {
    Inspect(level, data);
  }
  return Write(level, data);
}

base::Result<void> quicTLSConn::Write(gnutls_record_encryption_level_t level, base::ByteSpan data) {
  if (int rv = gnutls_handshake_write(session_, level, data.data(), data.size());
      rv < 0 && gnutls_error_is_fatal(rv) != 0) {
    return std::unexpected(Fail(rv));
  }
  return Advance();
}

TLSEvent quicTLSConn::NextEvent() {
  // A default-constructed event tells the caller that the queue is drained.
  if (events_.empty()) return TLSEvent{};
  TLSEvent ev = std::move(events_.front());
  events_.pop_front();
  return ev;
}

base::Result<void> quicTLSConn::SendSessionTicket(bool early_data, base::Bytes extra) {
  if (config_.SessionTicketsDisabled) {
    return std::unexpected(base::Error("tls: session ticket keys unavailable"));
  }
  // GnuTLS has nothing to build a ticket from before the handshake is done.
  if (!done_)
    return std::unexpected(base::Error("tls: session ticket before handshake completion"));
  CurrentConn guard(this);
  if (int rv = gnutls_session_ticket_send(session_, 1, 0); rv < 0) {
    return std::unexpected(base::Errorf("tls: {}", gnutls_strerror(rv)));
  }
  // Sending the ticket ran HandshakeRead, which queued its bytes as the last event. The identity
  // read from them is the key under which DecideEarlyData later finds this data, while the event
  // itself stays queued for sending.
  if (!events_.empty()) {
    if (auto identity = NewSessionTicketIdentity(events_.back().Data)) {
      config_.RememberTicket(std::move(*identity),
                             SessionExtra{.EarlyData = early_data, .Extra = {std::move(extra)}});
    }
  }
  return {};
}

base::Result<ClientSessionState> quicTLSConn::SessionState() const {
  // GnuTLS allocates this buffer and leaves it to the caller, so it is copied into the state and
  // then released with gnutls_free.
  gnutls_datum_t d{};
  if (int rv = gnutls_session_get_data2(session_, &d); rv < 0) {
    return std::unexpected(base::Errorf("tls: {}", gnutls_strerror(rv)));
  }
  ClientSessionState state{.TLSData = base::Bytes(d.data, d.data + d.size),
                           .EarlyData = ticket_allows_early_data_};
  gnutls_free(d.data);
  return state;
}

TLSConnectionState quicTLSConn::ConnectionState() const {
  TLSConnectionState state{.HandshakeComplete = done_,
                           .DidResume = gnutls_session_is_resumed(session_) != 0,
                           .CipherSuite = SuiteOf(gnutls_cipher_get(session_)),
                           .NegotiatedProtocol = NegotiatedProtocol(),
                           .PeerCertificates = PeerCertificates()};
  // A server reports the name the client asked for, which is known only once the ClientHello is
  // complete; a client reports the name it was configured with.
  state.ServerName = server_ ? client_server_name_ : config_.ServerName;
  return state;
}

base::Result<void> quicTLSConn::Close() {
  // Only reports a recorded failure, and only for a connection that was started; it does not end
  // the session.
  if (!started_ || !failure_) return {};
  return std::unexpected(*failure_);
}

}  // namespace quic::handshake
