/*
 * Drives the TLS handshake of one QUIC connection and holds the packet keys it yields. Handshake
 * bytes enter through HandleMessage; Drain then takes the resulting TLS events one by one and
 * passes them to handleEvent, whose handlers install keys, keep the peer's parameters or queue
 * events for the caller to fetch with NextEvent. Initial keys need no TLS and exist from
 * construction. The TLS connection itself is made by SetupClient or SetupServer, which the factory
 * functions at the end call before handing the object out.
 */
#include "quic/internal/handshake/crypto_setup.h"

#include <atomic>
#include <deque>
#include <optional>

#include "base/text.h"
#include "quic/internal/handshake/cipher_suite.h"
#include "quic/internal/handshake/conn.h"
#include "quic/internal/handshake/crypto_errors.h"
#include "quic/internal/handshake/header_protector.h"
#include "quic/internal/handshake/initial_aead.h"
#include "quic/internal/handshake/long_header_aead.h"
#include "quic/internal/handshake/session_ticket.h"
#include "quic/internal/handshake/updatable_aead.h"
#include "quic/internal/protocol/panic.h"
#include "quic/internal/protocol/tls_level.h"
#include "quic/internal/qerr/errors.h"

namespace quic::handshake {

std::string String(EventKind kind) {
  switch (kind) {
    case EventKind::EventNoEvent:
      return "EventNoEvent";
    case EventKind::EventWriteInitialData:
      return "EventWriteInitialData";
    case EventKind::EventWriteHandshakeData:
      return "EventWriteHandshakeData";
    case EventKind::EventReceivedReadKeys:
      return "EventReceivedReadKeys";
    case EventKind::EventDiscard0RTTKeys:
      return "EventDiscard0RTTKeys";
    case EventKind::EventReceivedTransportParameters:
      return "EventReceivedTransportParameters";
    case EventKind::EventRestoredTransportParameters:
      return "EventRestoredTransportParameters";
    case EventKind::EventHandshakeComplete:
      return "EventHandshakeComplete";
  }
  // With no default label above, the compiler can warn about an enumerator that lacks a case; a
  // value without one ends up here.
  return "Unknown EventKind";
}

namespace {

using protocol::EncryptionLevel;
using protocol::Perspective;

// Used for log lines, so an unknown number gets a placeholder instead of stopping the process as
// in GetCipherSuite.
std::string_view SuiteName(uint16_t id) {
  switch (id) {
    case kTLSAES128GCMSHA256:
      return "TLS_AES_128_GCM_SHA256";
    case kTLSAES256GCMSHA384:
      return "TLS_AES_256_GCM_SHA384";
    case kTLSChaCha20Poly1305SHA256:
      return "TLS_CHACHA20_POLY1305_SHA256";
  }
  return "unknown";
}

// T is longHeaderOpener or longHeaderSealer. Packet AEAD and header protector are both derived
// from the same traffic secret, so they have to be given the same suite and version.
template <typename T>
std::unique_ptr<T> NewLongHeaderAEAD(const cipherSuite& suite, base::ByteSpan secret,
                                     protocol::Version version) {
  return std::make_unique<T>(createAEAD(suite, secret, version),
                             newHeaderProtector(suite, secret, true, version));
}

// A TLS alert keeps its alert number and the original error. Anything else becomes an internal
// error that carries only the message text, so its type can no longer be matched.
base::Error wrapError(base::Error err) {
  if (const auto* alert = err.As<TLSAlertError>()) {
    return qerr::ToError(qerr::NewLocalCryptoError(alert->Alert, err));
  }
  return qerr::ToError(qerr::TransportError{.ErrorCode = qerr::TransportErrorCode::kInternalError,
                                            .ErrorMessage = err.Message()});
}

// The server's copy of `config`, whose callbacks see the connection's addresses. Copies share the
// session-ticket key, so every connection of a listener can resume the others' sessions.
TLSConfig setupConfigForServer(const TLSConfig& config, const base::Endpoint& local_addr,
                               const base::Endpoint& remote_addr) {
  TLSConfig copy = config;
  // The original callback moves into the closure that takes its place. A callback that was not set
  // stays unset, so TLS does not see one the application never gave.
  if (copy.GetConfigForClient) {
    copy.GetConfigForClient = [inner = std::move(copy.GetConfigForClient), local_addr, remote_addr](
                                  ClientHelloInfo& info) -> base::Result<std::optional<TLSConfig>> {
      info.Conn = std::make_shared<conn>(local_addr, remote_addr);
      auto chosen = inner(info);
      // An error or an empty choice passes through unchanged. A chosen config is wrapped in its
      // turn, because otherwise its own GetCertificate would not see the addresses.
      if (!chosen || !*chosen) return chosen;
      return setupConfigForServer(**chosen, local_addr, remote_addr);
    };
  }
  if (copy.GetCertificate) {
    copy.GetCertificate = [inner = std::move(copy.GetCertificate), local_addr,
                           remote_addr](ClientHelloInfo& info) {
      info.Conn = std::make_shared<conn>(local_addr, remote_addr);
      return inner(info);
    };
  }
  return copy;
}

// Serves both client and server, told apart by perspective_, and is also the quicTLSHandler it
// hands to the TLS connection for callbacks. The RTT statistics, tracer and clock are borrowed and
// must outlive it.
class cryptoSetup final : public CryptoSetup, public quicTLSHandler {
 public:
  cryptoSetup(const protocol::ConnectionID& conn_id, const wire::TransportParameters& tp,
              const TLSConfig& tls_conf, bool allow_0rtt, utils::RTTStats& rtt_stats,
              const logging::ConnectionTracer* tracer, utils::Logger logger,
              protocol::Version version, const base::Clock& clock, Perspective perspective)
      : tlsConf_(tls_conf),
        version_(version),
        ourParams_(tp),
        allow0RTT_(allow_0rtt),
        rttStats_(rtt_stats),
        tracer_(tracer),
        logger_(std::move(logger)),
        perspective_(perspective),
        clock_(clock),
        aead_(rtt_stats, tracer, logger_, version) {
    InstallInitialKeys(conn_id);
  }

  // Client: resume a cached session, when there is one, before TLS starts.
  base::Result<void> SetupClient() {
    std::optional<ClientSessionState> session;
    // The cache is looked up by server name, the same key storeSession writes under.
    if (tlsConf_.ClientSessionCache)
      session = tlsConf_.ClientSessionCache->Get(tlsConf_.ServerName);
    bool early_data = false;
    // Only the call with true can turn early_data on, which takes both stored parameters and
    // permission for 0-RTT. The call with false is made for the RTT estimate, and its result is
    // dropped.
    if (session && session->EarlyData) {
      early_data = handleDataFromSessionState(FindSessionData(session->Extra), true);
    } else if (session) {
      (void)handleDataFromSessionState(FindSessionData(session->Extra), false);
    }
    auto tls = quicTLSConn::NewClient(tlsConf_, *this, ourParams_.Marshal(perspective_),
                                      session ? &*session : nullptr, early_data);
    if (!tls) return std::unexpected(tls.error());
    conn_ = std::move(*tls);
    return {};
  }

  base::Result<void> SetupServer() {
    // Unlike the client, the server passes no transport parameters here; TLS gets them through
    // TransportParametersRequired.
    auto tls = quicTLSConn::NewServer(tlsConf_, *this, allow0RTT_);
    if (!tls) return std::unexpected(tls.error());
    conn_ = std::move(*tls);
    return {};
  }

  // Initial keys depend on the connection ID, so a client that is given a new one, as after a
  // Retry, has to derive both again.
  void ChangeConnectionID(const protocol::ConnectionID& id) override { InstallInitialKeys(id); }

  base::Result<void> Close() override { return conn_->Close(); }

  handshake::ConnectionState ConnectionState() const override {
    handshake::ConnectionState state;
    // TLS fills the base part of the state; whether 0-RTT was used is tracked in this class and
    // added afterwards.
    static_cast<TLSConnectionState&>(state) = conn_->ConnectionState();
    state.Used0RTT = used0RTT_.load();
    return state;
  }

  void DiscardInitialKeys() override {
    // Noted before the reset so that a repeated call logs nothing. initialDropped_ outlives the
    // keys, since Missing bases its answer on it.
    const bool dropped = initialOpener_ != nullptr;
    initialOpener_.reset();
    initialSealer_.reset();
    initialDropped_ = true;
    if (dropped) logger_.Debugf("Dropping Initial keys.");
  }

  base::Result<LongHeaderOpener*> Get0RTTOpener() override {
    if (zeroRTTOpener_) return zeroRTTOpener_.get();
    return Missing(initialDropped_);
  }
  // There is no "not yet" answer here: a sealer that was never installed, was rejected or gave way
  // to 1-RTT keys is reported as dropped alike.
  base::Result<LongHeaderSealer*> Get0RTTSealer() override {
    if (zeroRTTSealer_) return zeroRTTSealer_.get();
    return std::unexpected(ErrKeysDropped());
  }
  // Asking for this opener is also what retires an expired 0-RTT opener, as no timer does it.
  base::Result<ShortHeaderOpener*> Get1RTTOpener() override {
    Expire0RTTOpener();
    if (!has1RTTOpener_) return std::unexpected(ErrKeysNotYetAvailable());
    // aead_ exists from construction, with or without keys, so a flag for each direction has to
    // tell whether it can be used.
    return &aead_;
  }
  base::Result<ShortHeaderSealer*> Get1RTTSealer() override {
    if (!has1RTTSealer_) return std::unexpected(ErrKeysNotYetAvailable());
    return &aead_;
  }
  base::Result<LongHeaderOpener*> GetHandshakeOpener() override {
    if (handshakeOpener_) return handshakeOpener_.get();
    return Missing(initialDropped_);
  }
  base::Result<LongHeaderSealer*> GetHandshakeSealer() override {
    if (handshakeSealer_) return handshakeSealer_.get();
    return Missing(initialDropped_);
  }
  // The constructor installs the Initial keys, so a null opener can only mean that they were
  // dropped.
  base::Result<LongHeaderOpener*> GetInitialOpener() override {
    if (initialOpener_) return initialOpener_.get();
    return std::unexpected(ErrKeysDropped());
  }
  base::Result<LongHeaderSealer*> GetInitialSealer() override {
    if (initialSealer_) return initialSealer_.get();
    return std::unexpected(ErrKeysDropped());
  }

  // Takes the ticket message straight from the TLS connection rather than through Drain, since
  // writeRecord stops the process on application-level data. No other TLS event may be pending:
  // the first must be the ticket and the second must be none.
  base::Result<base::Bytes> GetSessionTicket() override {
    sessionTicket ticket{.RTT = rttStats_.SmoothedRTT()};
    // Stored only when 0-RTT is allowed, so that handleSessionTicket can later check whether the
    // current parameters still suit the client's early data.
    if (allow0RTT_) ticket.Parameters = ourParams_;
    if (auto ok = conn_->SendSessionTicket(allow0RTT_, PrefixSessionData(ticket.Marshal())); !ok) {
      // This case is recognised by its message text. Without ticket keys the caller gets empty
      // bytes and no error, and has to read that as "no ticket to send".
      if (ok.error().Message().find("session ticket keys unavailable") != std::string::npos) {
        return base::Bytes{};
      }
      return std::unexpected(ok.error());
    }
    TLSEvent ev = conn_->NextEvent();
    if (ev.Kind != TLSEventKind::kWriteData || ev.Level != GNUTLS_ENCRYPTION_LEVEL_APPLICATION) {
      protocol::Panic("TLS produced no session ticket message");
    }
    if (conn_->NextEvent().Kind != TLSEventKind::kNoEvent) {
      protocol::Panic("TLS produced more than the session ticket message");
    }
    return std::move(ev.Data);
  }

  base::Result<void> HandleMessage(base::ByteSpan data, EncryptionLevel level) override {
    if (auto ok = conn_->HandleData(protocol::ToTLSEncryptionLevel(level), data); !ok) {
      return std::unexpected(wrapError(ok.error()));
    }
    // HandleData leaves its results behind as TLS events, so new keys and replies take effect only
    // once Drain has run. If Drain fails, events queued before the failure stay in events_.
    if (auto ok = Drain(); !ok) return std::unexpected(wrapError(ok.error()));
    return {};
  }

  Event NextEvent() override {
    // A default-constructed Event marks the end of the queue.
    if (events_.empty()) return Event{};
    Event ev = std::move(events_.front());
    events_.pop_front();
    return ev;
  }

  void SetHandshakeConfirmed() override {
    aead_.SetHandshakeConfirmed();
    // Opener and sealer are dropped as a pair; testing the opener keeps a second call from logging
    // again.
    if (handshakeOpener_) {
      handshakeOpener_.reset();
      handshakeSealer_.reset();
      logger_.Debugf("Dropping Handshake keys.");
    }
  }

  base::Result<void> SetLargest1RTTAcked(protocol::PacketNumber pn) override {
    return aead_.SetLargestAcked(pn);
  }

  base::Result<void> StartHandshake(const base::Context& ctx) override {
    // The context carries the QUIC version, so code that receives it can look the version up.
    if (auto ok = conn_->Start(base::WithValue(ctx, kQUICVersionContextKey, version_)); !ok) {
      return std::unexpected(wrapError(ok.error()));
    }
    if (auto ok = Drain(); !ok) return std::unexpected(wrapError(ok.error()));
    if (perspective_ == Perspective::kClient) {
      // This has to follow Drain, which installs the 0-RTT sealer when TLS yields an early write
      // secret. The stored parameters are needed too, because early data is sent under the limits
      // the server gave last time. The event thus comes after those of the first flight.
      if (zeroRTTSealer_ && zeroRTTParameters_) {
        logger_.Debugf("Doing 0-RTT.");
        events_.push_back(Event{.Kind = EventKind::EventRestoredTransportParameters,
                                .TransportParameters = &*zeroRTTParameters_});
      } else {
        logger_.Debugf("Not doing 0-RTT. Has sealer: {}, has params: {}", zeroRTTSealer_ != nullptr,
                       zeroRTTParameters_.has_value());
      }
    }
    return {};
  }

  // quicTLSHandler
  base::Bytes TransportParametersRequired() override { return ourParams_.Marshal(perspective_); }

  bool ResumeSession(const std::vector<base::Bytes>& extra, bool early_data) override {
    return handleSessionTicket(FindSessionData(extra), early_data);
  }

 private:
  // The state of the Initial keys decides the answer for other levels. While they exist, a missing
  // key may still arrive and the packet is worth keeping; after that it counts as dropped.
  static std::unexpected<base::Error> Missing(bool dropped) {
    return std::unexpected(dropped ? ErrKeysDropped() : ErrKeysNotYetAvailable());
  }

  void InstallInitialKeys(const protocol::ConnectionID& id) {
    InitialAEAD initial = NewInitialAEAD(id, perspective_, version_);
    initialSealer_ = std::move(initial.sealer);
    initialOpener_ = std::move(initial.opener);
    // Both directions become available at once, so the tracer hears of both sides here. For later
    // levels the read and write secrets come as separate events.
    Updated(EncryptionLevel::kInitial, Perspective::kClient);
    Updated(EncryptionLevel::kInitial, Perspective::kServer);
  }

  void Updated(EncryptionLevel level, Perspective side) const {
    if (tracer_ != nullptr && tracer_->UpdatedKeyFromTLS) tracer_->UpdatedKeyFromTLS(level, side);
  }

  void Dropped0RTT() const {
    logger_.Debugf("Dropping 0-RTT keys.");
    if (tracer_ != nullptr && tracer_->DroppedEncryptionLevel) {
      tracer_->DroppedEncryptionLevel(EncryptionLevel::k0RTT);
    }
  }

  // Keeps the server's 0-RTT opener for a while after the handshake so that delayed early packets
  // can still be opened. With a PTO of 100 ms, a check at 300 ms keeps it and one at 301 ms drops
  // it. Before the handshake completes it does not expire.
  void Expire0RTTOpener() {
    if (!zeroRTTOpener_ || !handshakeCompleteTime_) return;
    if (clock_.Now() - *handshakeCompleteTime_ <= 3 * rttStats_.PTO(true)) return;
    zeroRTTOpener_.reset();
    Dropped0RTT();
  }

  // Stops at the first event that fails, leaving the ones after it unhandled.
  base::Result<void> Drain() {
    for (;;) {
      TLSEvent ev = conn_->NextEvent();
      if (ev.Kind == TLSEventKind::kNoEvent) return {};
      if (auto ok = handleEvent(ev); !ok) return ok;
    }
  }

  base::Result<void> handleEvent(TLSEvent& ev) {
    switch (ev.Kind) {
      case TLSEventKind::kSetReadSecret:
        setReadKey(ev.Level, ev.Suite, ev.Data);
        return {};
      case TLSEventKind::kSetWriteSecret:
        setWriteKey(ev.Level, ev.Suite, ev.Data);
        return {};
      case TLSEventKind::kWriteData:
        writeRecord(ev.Level, std::move(ev.Data));
        return {};
      case TLSEventKind::kTransportParameters:
        return handleTransportParameters(ev.Data);
      case TLSEventKind::kRejectedEarlyData:
        rejected0RTT();
        return {};
      case TLSEventKind::kHandshakeDone:
        // Starts the period after which Expire0RTTOpener drops the 0-RTT opener.
        handshakeCompleteTime_ = clock_.Now();
        events_.push_back(Event{.Kind = EventKind::EventHandshakeComplete});
        return {};
      case TLSEventKind::kStoreSession:
        return storeSession();
      case TLSEventKind::kNoEvent:
        return {};
    }
    return {};
  }

  void writeRecord(gnutls_record_encryption_level_t level, base::Bytes data) {
    switch (level) {
      case GNUTLS_ENCRYPTION_LEVEL_INITIAL:
        events_.push_back(Event{.Kind = EventKind::EventWriteInitialData, .Data = std::move(data)});
        return;
      case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE:
        events_.push_back(
            Event{.Kind = EventKind::EventWriteHandshakeData, .Data = std::move(data)});
        return;
      // The application-level message expected from TLS is the session ticket, which
      // GetSessionTicket fetches itself, so one that arrives here breaks that order of calls.
      case GNUTLS_ENCRYPTION_LEVEL_APPLICATION:
        protocol::Panic("unexpected write");
      default:
        protocol::Panic(fmt::format("unexpected write encryption level: {}",
                                    protocol::String(protocol::FromTLSEncryptionLevel(level))));
    }
  }

  base::Result<void> handleTransportParameters(base::ByteSpan data) {
    // Parsed into a local first, so a failure leaves peerParams_ as it was. The parameters were
    // written by the other side, hence the opposite perspective.
    wire::TransportParameters params;
    if (auto ok = params.Unmarshal(data, protocol::Opposite(perspective_)); !ok) return ok;
    peerParams_ = std::move(params);
    // The event points into this object instead of owning a copy, so the pointer is good only
    // while the object lives.
    events_.push_back(Event{.Kind = EventKind::EventReceivedTransportParameters,
                            .TransportParameters = &*peerParams_});
    return {};
  }

  void rejected0RTT() {
    logger_.Debugf("0-RTT was rejected. Dropping 0-RTT keys.");
    // The caller is told to discard early data only if there was a sealer to send it with. With
    // the sealer gone, setWriteKey no longer counts 0-RTT as used when the 1-RTT key arrives.
    const bool had_sealer = zeroRTTSealer_ != nullptr;
    zeroRTTSealer_.reset();
    if (had_sealer) events_.push_back(Event{.Kind = EventKind::EventDiscard0RTTKeys});
  }

  base::Result<void> storeSession() {
    if (perspective_ == Perspective::kServer) protocol::Panic("store-session event on the server");
    if (!tlsConf_.ClientSessionCache) return {};
    auto state = conn_->SessionState();
    if (!state) return std::unexpected(state.error());
    // Only early data needs the server's parameters before the handshake delivers them, so a
    // session without it stores just the RTT.
    const wire::TransportParameters* params =
        state->EarlyData && peerParams_ ? &*peerParams_ : nullptr;
    // Put into Extra with a prefix, through which SetupClient can find it again by
    // FindSessionData.
    state->Extra.push_back(
        PrefixSessionData(marshalDataForSessionState(rttStats_.SmoothedRTT(), params)));
    tlsConf_.ClientSessionCache->Put(tlsConf_.ServerName, std::move(*state));
    return {};
  }

  // Returns whether early data is accepted, not whether the ticket is valid: a good ticket without
  // 0-RTT also gives false, after its RTT has been taken over.
  bool handleSessionTicket(base::ByteSpan body, bool using_0rtt) {
    sessionTicket ticket;
    if (auto ok = ticket.Unmarshal(body, using_0rtt); !ok) {
      logger_.Debugf("Unmarshalling session ticket failed: {}", ok.error().Message());
      return false;
    }
    rttStats_.SetInitialRTT(ticket.RTT);
    if (!using_0rtt) return false;
    // The dereference relies on Unmarshal having set Parameters when using_0rtt is true. The
    // client sends early data under the remembered limits, so the current ones must still honour
    // them.
    if (!ourParams_.ValidFor0RTT(*ticket.Parameters)) {
      logger_.Debugf("Transport parameters changed. Rejecting 0-RTT.");
      return false;
    }
    if (!allow0RTT_) {
      logger_.Debugf("0-RTT not allowed. Rejecting 0-RTT.");
      return false;
    }
    logger_.Debugf("Accepting 0-RTT. Restoring RTT from session ticket: {}",
                   base::DurationString(ticket.RTT));
    return true;
  }

  // The client's counterpart of handleSessionTicket. The RTT is restored whenever the data
  // decodes; true means that parameters were found and 0-RTT is allowed, and StartHandshake later
  // announces them.
  bool handleDataFromSessionState(base::ByteSpan body, bool early_data) {
    auto data = decodeDataFromSessionState(body, early_data);
    if (!data) {
      logger_.Debugf("Restoring of transport parameters from session ticket failed: {}",
                     data.error().Message());
      return false;
    }
    rttStats_.SetInitialRTT(data->RTT);
    if (data->Parameters && allow0RTT_) {
      zeroRTTParameters_ = std::move(data->Parameters);
      return true;
    }
    return false;
  }

  void setReadKey(gnutls_record_encryption_level_t level, uint16_t suite_id,
                  base::ByteSpan secret) {
    const cipherSuite& suite = GetCipherSuite(suite_id);
    switch (level) {
      case GNUTLS_ENCRYPTION_LEVEL_EARLY:
        // Early data flows from client to server only, so a client has no use for this key.
        if (perspective_ == Perspective::kClient) {
          protocol::Panic("Received 0-RTT read key for the client");
        }
        zeroRTTOpener_ = NewLongHeaderAEAD<longHeaderOpener>(suite, secret, version_);
        // The server counts 0-RTT as used once it can read it. The client decides later, in
        // setWriteKey.
        used0RTT_.store(true);
        logger_.Debugf("Installed 0-RTT Read keys (using {})", SuiteName(suite_id));
        break;
      case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE:
        handshakeOpener_ = NewLongHeaderAEAD<longHeaderOpener>(suite, secret, version_);
        logger_.Debugf("Installed Handshake Read keys (using {})", SuiteName(suite_id));
        break;
      case GNUTLS_ENCRYPTION_LEVEL_APPLICATION:
        aead_.SetReadKey(suite, secret);
        has1RTTOpener_ = true;
        logger_.Debugf("Installed 1-RTT Read keys (using {})", SuiteName(suite_id));
        break;
      default:
        protocol::Panic("unexpected read encryption level");
    }
    // Queued after the key is in place, so a caller that reacts by retrying buffered packets finds
    // the opener.
    events_.push_back(Event{.Kind = EventKind::EventReceivedReadKeys});
    // Packets read here were protected by the peer, so the key is reported as the other side's.
    Updated(protocol::FromTLSEncryptionLevel(level), protocol::Opposite(perspective_));
  }

  void setWriteKey(gnutls_record_encryption_level_t level, uint16_t suite_id,
                   base::ByteSpan secret) {
    const cipherSuite& suite = GetCipherSuite(suite_id);
    switch (level) {
      case GNUTLS_ENCRYPTION_LEVEL_EARLY:
        if (perspective_ == Perspective::kServer) {
          protocol::Panic("Received 0-RTT write key for the server");
        }
        zeroRTTSealer_ = NewLongHeaderAEAD<longHeaderSealer>(suite, secret, version_);
        logger_.Debugf("Installed 0-RTT Write keys (using {})", SuiteName(suite_id));
        // Reports the key itself and returns, skipping the shared report below. Write keys queue
        // no event for the caller.
        Updated(EncryptionLevel::k0RTT, perspective_);
        return;
      case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE:
        handshakeSealer_ = NewLongHeaderAEAD<longHeaderSealer>(suite, secret, version_);
        logger_.Debugf("Installed Handshake Write keys (using {})", SuiteName(suite_id));
        break;
      case GNUTLS_ENCRYPTION_LEVEL_APPLICATION:
        aead_.SetWriteKey(suite, secret);
        has1RTTSealer_ = true;
        logger_.Debugf("Installed 1-RTT Write keys (using {})", SuiteName(suite_id));
        // On a client, 1-RTT keys replace the 0-RTT sealer for good. One still present was not
        // rejected by the server, so 0-RTT counts as used; after rejected0RTT this block is
        // skipped.
        if (zeroRTTSealer_) {
          used0RTT_.store(true);
          zeroRTTSealer_.reset();
          Dropped0RTT();
        }
        break;
      default:
        protocol::Panic("unexpected write encryption level");
    }
    Updated(protocol::FromTLSEncryptionLevel(level), perspective_);
  }

  TLSConfig tlsConf_;
  // Null until SetupClient or SetupServer succeeds; the methods that use it do not check.
  std::unique_ptr<quicTLSConn> conn_;
  std::deque<Event> events_;
  protocol::Version version_;
  wire::TransportParameters ourParams_;
  // Queued events point at this value and at zeroRTTParameters_, so neither may be cleared while
  // such an event is in use.
  std::optional<wire::TransportParameters> peerParams_;
  std::optional<wire::TransportParameters> zeroRTTParameters_;
  bool allow0RTT_;
  utils::RTTStats& rttStats_;
  const logging::ConnectionTracer* tracer_;
  utils::Logger logger_;
  Perspective perspective_;
  const base::Clock& clock_;
  // Empty until TLS reports the handshake as done.
  std::optional<base::Time> handshakeCompleteTime_;
  std::unique_ptr<LongHeaderOpener> zeroRTTOpener_;
  std::unique_ptr<LongHeaderSealer> zeroRTTSealer_;
  std::unique_ptr<LongHeaderOpener> initialOpener_;
  std::unique_ptr<LongHeaderSealer> initialSealer_;
  std::unique_ptr<LongHeaderOpener> handshakeOpener_;
  std::unique_ptr<LongHeaderSealer> handshakeSealer_;
  // Set by DiscardInitialKeys and not cleared again.
  bool initialDropped_ = false;
  std::atomic<bool> used0RTT_{false};
  // Constructed from logger_, so it must stay declared after it: the constructor's own logger
  // argument has been moved from by then.
  updatableAEAD aead_;
  bool has1RTTSealer_ = false;
  bool has1RTTOpener_ = false;
};

}  // namespace

// If setup fails, the half-built object is destroyed here, so the caller holds either an error or
// an object whose TLS connection exists.
base::Result<std::unique_ptr<CryptoSetup>> NewCryptoSetupClient(
    const protocol::ConnectionID& conn_id, const wire::TransportParameters& tp,
    const TLSConfig& tls_conf, bool enable_0rtt, utils::RTTStats& rtt_stats,
    const logging::ConnectionTracer* tracer, utils::Logger logger, protocol::Version version,
    const base::Clock& clock) {
  auto cs = std::make_unique<cryptoSetup>(conn_id, tp, tls_conf, enable_0rtt, rtt_stats, tracer,
                                          std::move(logger), version, clock, Perspective::kClient);
  if (auto ok = cs->SetupClient(); !ok) return std::unexpected(ok.error());
  return std::unique_ptr<CryptoSetup>(std::move(cs));
}

base::Result<std::unique_ptr<CryptoSetup>> NewCryptoSetupServer(
    const protocol::ConnectionID& conn_id, const base::Endpoint& local_addr,
    const base::Endpoint& remote_addr, const wire::TransportParameters& tp,
    const TLSConfig& tls_conf, bool allow_0rtt, utils::RTTStats& rtt_stats,
    const logging::ConnectionTracer* tracer, utils::Logger logger, protocol::Version version,
    const base::Clock& clock) {
  // The object copies the wrapped config, so the caller's tls_conf keeps its own callbacks and can
  // serve further connections with other addresses.
  auto cs = std::make_unique<cryptoSetup>(
      conn_id, tp, setupConfigForServer(tls_conf, local_addr, remote_addr), allow_0rtt, rtt_stats,
      tracer, std::move(logger), version, clock, Perspective::kServer);
  if (auto ok = cs->SetupServer(); !ok) return std::unexpected(ok.error());
  return std::unique_ptr<CryptoSetup>(std::move(cs));
}

}  // namespace quic::handshake
