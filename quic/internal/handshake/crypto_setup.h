#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/endpoint.h"
#include "base/result.h"
#include "quic/internal/handshake/packet_protection.h"
#include "quic/internal/handshake/quic_tls_conn.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/rtt_stats.h"
#include "quic/internal/wire/transport_parameters.h"
#include "quic/logging/connection_tracer.h"

namespace quic::handshake {

enum class EventKind : uint8_t {
  EventNoEvent = 1,
  EventWriteInitialData = 2,
  EventWriteHandshakeData = 3,
  // New read keys were installed: packets waiting for keys can be retried.
  EventReceivedReadKeys = 4,
  // 0-RTT was rejected: the client drops its 0-RTT state.
  EventDiscard0RTTKeys = 5,
  EventReceivedTransportParameters = 6,
  // Client: 0-RTT goes ahead with these restored server parameters.
  EventRestoredTransportParameters = 7,
  EventHandshakeComplete = 8,
};
[[nodiscard]] std::string String(EventKind kind);

// One thing the connection has to act on. `TransportParameters` points into the driver and stays
// valid as long as it.
struct Event {
  EventKind Kind = EventKind::EventNoEvent;
  base::Bytes Data{};  // CRYPTO data to send
  const wire::TransportParameters* TransportParameters = nullptr;
};

struct ConnectionState : TLSConnectionState {
  bool Used0RTT = false;
};

// The TLS 1.3 handshake of one QUIC connection and the packet protection of every level. CRYPTO
// data goes in through HandleMessage, what to send and what happened comes out of NextEvent
// (drain it after each HandleMessage). Used on the connection's run loop; only ConnectionState
// may be called from other threads, under the connection's lock. Errors of StartHandshake and
// HandleMessage are qerr::TransportErrors: 0x100 + alert for a TLS alert, INTERNAL_ERROR else.
class CryptoSetup {
 public:
  virtual ~CryptoSetup() = default;
  // After a Retry: Initial keys for the new destination connection ID.
  virtual void ChangeConnectionID(const protocol::ConnectionID& id) = 0;
  [[nodiscard]] virtual base::Result<void> Close() = 0;
  [[nodiscard]] virtual handshake::ConnectionState ConnectionState() const = 0;
  virtual void DiscardInitialKeys() = 0;
  // Each getter returns the object (owned by the driver) or ErrKeysNotYetAvailable() /
  // ErrKeysDropped().
  [[nodiscard]] virtual base::Result<LongHeaderOpener*> Get0RTTOpener() = 0;
  [[nodiscard]] virtual base::Result<LongHeaderSealer*> Get0RTTSealer() = 0;
  [[nodiscard]] virtual base::Result<ShortHeaderOpener*> Get1RTTOpener() = 0;
  [[nodiscard]] virtual base::Result<ShortHeaderSealer*> Get1RTTSealer() = 0;
  [[nodiscard]] virtual base::Result<LongHeaderOpener*> GetHandshakeOpener() = 0;
  [[nodiscard]] virtual base::Result<LongHeaderSealer*> GetHandshakeSealer() = 0;
  [[nodiscard]] virtual base::Result<LongHeaderOpener*> GetInitialOpener() = 0;
  [[nodiscard]] virtual base::Result<LongHeaderSealer*> GetInitialSealer() = 0;
  // Server, once after handshake completion: a NewSessionTicket message to send at 1-RTT; empty
  // when session tickets are switched off.
  [[nodiscard]] virtual base::Result<base::Bytes> GetSessionTicket() = 0;
  [[nodiscard]] virtual base::Result<void> HandleMessage(base::ByteSpan data,
                                                         protocol::EncryptionLevel level) = 0;
  [[nodiscard]] virtual Event NextEvent() = 0;
  // Allows key updates and drops the Handshake keys.
  virtual void SetHandshakeConfirmed() = 0;
  [[nodiscard]] virtual base::Result<void> SetLargest1RTTAcked(protocol::PacketNumber pn) = 0;
  [[nodiscard]] virtual base::Result<void> StartHandshake(const base::Context& ctx) = 0;
};

// The QUIC version of the connection, in the context StartHandshake gives TLS: a server's
// GetConfigForClient reads it with info.Context.Value(kQUICVersionContextKey).
inline constexpr base::ContextKey<protocol::Version> kQUICVersionContextKey{"quic version"};

// `rtt_stats`, `tracer` (may be null) and `clock` outlive the driver. `clock` times the expiry
// of the server's 0-RTT keys. A TLS configuration GnuTLS refuses fails here.
[[nodiscard]] base::Result<std::unique_ptr<CryptoSetup>> NewCryptoSetupClient(
    const protocol::ConnectionID& conn_id, const wire::TransportParameters& tp,
    const TLSConfig& tls_conf, bool enable_0rtt, utils::RTTStats& rtt_stats,
    const logging::ConnectionTracer* tracer, utils::Logger logger, protocol::Version version,
    const base::Clock& clock = base::RealClock());
// The server's TLS callbacks see `local_addr` and `remote_addr` in ClientHelloInfo::Conn.
[[nodiscard]] base::Result<std::unique_ptr<CryptoSetup>> NewCryptoSetupServer(
    const protocol::ConnectionID& conn_id, const base::Endpoint& local_addr,
    const base::Endpoint& remote_addr, const wire::TransportParameters& tp,
    const TLSConfig& tls_conf, bool allow_0rtt, utils::RTTStats& rtt_stats,
    const logging::ConnectionTracer* tracer, utils::Logger logger, protocol::Version version,
    const base::Clock& clock = base::RealClock());

}  // namespace quic::handshake
