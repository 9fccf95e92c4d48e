#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "quic/config.h"
#include "quic/connection_id_generator.h"
#include "quic/interface.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/handshake/token_generator.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/utils/log.h"
#include "quic/logging/connection_tracer.h"
#include "quic/packet_handler.h"
#include "quic/send_conn.h"
#include "quic/stateless_resetter.h"

namespace quic {

// A client connection torn down without a word because the Transport starts a new one in its
// place (after Version Negotiation); the new one continues with this packet number and version.
struct errCloseForRecreating {
  protocol::PacketNumber nextPacketNumber = 0;
  protocol::Version nextVersion{};

  [[nodiscard]] std::string Error() const { return "closing connection in order to recreate it"; }
};
[[nodiscard]] base::Error ToError(errCloseForRecreating e);

// A connection as the Transport and the server hold it: the application's view, the routing
// table's view and what its creator needs to start it.
class quicConn : public EarlyConnection, public packetHandler {
 public:
  // Set once the connection may be handed out before its handshake completed.
  [[nodiscard]] virtual const base::Event& earlyConnReady() const = 0;
  // Set once the handshake is complete and this side's last handshake message has left, so that
  // a close right after cannot leave the peer's handshake unfinished.
  [[nodiscard]] virtual const base::Event& handshakeSent() const { return HandshakeComplete(); }
  // The run loop: owns the connection's state until it ends; returns the close cause. Called
  // once, on a task of its own.
  virtual base::Error run() = 0;
  // Applies `update` to the connection's own Config on its run loop, so that the change never
  // races the loop's reads. False: this connection takes no later changes.
  virtual bool updateConfig(std::function<void(Config&)> update) {
    (void)update;
    return false;
  }
};

// The routing table as a connection's constructor receives it.
using connRunner = packetHandlerManager;

// What the server hands its connection constructor. Pointers and references outlive the
// connection.
struct serverConnArgs {
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<sendConn> conn;
  connRunner* runner = nullptr;
  // The destination ID the client chose before any Retry.
  protocol::ConnectionID origDestConnID;
  std::optional<protocol::ConnectionID> retrySrcConnID;
  // The client's current destination ID (after a Retry: our Retry's source ID).
  protocol::ConnectionID clientDestConnID;
  // Our destination: the client's source ID.
  protocol::ConnectionID destConnID;
  protocol::ConnectionID srcConnID;
  ConnectionIDGenerator* connIDGenerator = nullptr;
  statelessResetter* resetter = nullptr;
  // Completed (populateConfig).
  const Config* config = nullptr;
  const handshake::TLSConfig* tlsConf = nullptr;
  const handshake::TokenGenerator* tokenGenerator = nullptr;
  bool clientAddressValidated = false;
  std::shared_ptr<logging::ConnectionTracer> tracer;
  utils::Logger logger;
  protocol::Version version{};
  base::Clock* clock = &base::RealClock();
};

// What a dial hands its connection constructor. Pointers and references outlive the connection.
struct clientConnArgs {
  base::Context ctx;
  std::shared_ptr<sendConn> conn;
  connRunner* runner = nullptr;
  protocol::ConnectionID destConnID;
  protocol::ConnectionID srcConnID;
  ConnectionIDGenerator* connIDGenerator = nullptr;
  statelessResetter* resetter = nullptr;
  // Completed (populateConfig).
  const Config* config = nullptr;
  const handshake::TLSConfig* tlsConf = nullptr;
  protocol::PacketNumber initialPacketNumber = 0;
  bool enable0RTT = false;
  bool hasNegotiatedVersion = false;
  std::shared_ptr<logging::ConnectionTracer> tracer;
  utils::Logger logger;
  protocol::Version version{};
  base::Clock* clock = &base::RealClock();
};

// The constructors, replaceable as a whole (tests of the Transport and the server put fakes
// here). A constructor failure (the TLS configuration refused) is the error.
using newConnectionFunc = std::function<base::Result<std::shared_ptr<quicConn>>(serverConnArgs)>;
using newClientConnectionFunc =
    std::function<base::Result<std::shared_ptr<quicConn>>(clientConnArgs)>;

extern newConnectionFunc& newConnection;
extern newClientConnectionFunc& newClientConnection;

}  // namespace quic
