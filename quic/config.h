#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/endpoint.h"
#include "base/result.h"
#include "base/time.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/logging/connection_tracer.h"

namespace quic {

class Connection;
struct Config;

// What a server knows of a client when it picks that client's Config.
struct ClientHelloInfo {
  base::Endpoint RemoteAddr{};
  // The client proved its address (with a Retry or a token).
  bool AddrVerified = false;
};

// An address-validation token a server gave us in a NEW_TOKEN frame.
struct ClientToken {
  base::Bytes data;
};

// Keeps tokens per server name for later connections. Called from connection run loops, so an
// implementation shared by several connections guards itself.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // Takes the token stored under `key` out of the store, if any.
  [[nodiscard]] virtual std::optional<ClientToken> Pop(const std::string& key) = 0;
  virtual void Put(const std::string& key, ClientToken token) = 0;
};

// How an application tunes the QUIC layer: time-outs, flow-control windows, stream limits,
// keep-alive, packet size, 0-RTT and DATAGRAM support. A plain value; the version list,
// callbacks and token store are shared between copies. Zero fields take defaults in
// populateConfig. With EnableDatagrams set and DisableAutoGamingMode clear the connection runs
// in gaming mode, the low-latency regime.
struct Config {
  // Server side: picks the Config for one incoming client; an error refuses the client.
  std::function<base::Result<Config>(const ClientHelloInfo&)> GetConfigForClient{};
  // In order of preference; empty means version 1 then version 2.
  std::vector<protocol::Version> Versions{};
  // Idle limit while the handshake runs; twice this bounds the whole handshake.
  base::Duration HandshakeIdleTimeout{0};
  // Announced as max_idle_timeout.
  base::Duration MaxIdleTimeout{0};
  // Client side: address-validation tokens per server name; none keeps no tokens.
  std::shared_ptr<quic::TokenStore> TokenStore{};
  uint64_t InitialStreamReceiveWindow = 0;
  // Ceiling of a stream's window auto-tuning.
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
  // Asked with the connection and the proposed new window before the connection window grows;
  // without it every increase is allowed.
  std::function<bool(Connection&, uint64_t)> AllowConnectionWindowIncrease{};
  // Streams the peer may open: 0 means the default 100, a negative value none.
  int64_t MaxIncomingStreams = 0;
  int64_t MaxIncomingUniStreams = 0;
  // Interval of keep-alive PINGs; a negative period sends them 1.5 PTO after the last packet.
  base::Duration KeepAlivePeriod{0};
  // Packet size before path MTU discovery.
  uint16_t InitialPacketSize = 0;
  bool DisablePathMTUDiscovery = false;
  // Server side: accept 0-RTT data.
  bool Allow0RTT = false;
  // Server side: handshakes in flight at once. Beyond it a client that has not proven its
  // address is sent a Retry; beyond twice it every new Initial is dropped.
  int64_t MaxIncomingHandshakes = 0;
  bool EnableDatagrams = false;
  // Bytes of received DATAGRAM payloads a connection holds until the application reads them;
  // beyond it new ones are dropped.
  uint64_t MaxUnreadDatagramBytes = 0;
  bool DisableAutoGamingMode = false;
  // Per connection, with the destination connection ID of the client's first Initial; a null
  // result (or no callback) traces nothing.
  std::function<std::shared_ptr<logging::ConnectionTracer>(
      const base::Context&, protocol::Perspective, const protocol::ConnectionID&)>
      Tracer{};

  // A shallow copy: the version list is copied, callbacks and the token store are shared.
  [[nodiscard]] Config Clone() const { return *this; }
};

// Whether a completed Config runs the connection in gaming mode.
[[nodiscard]] inline bool GamingMode(const Config& config) {
  return config.EnableDatagrams && !config.DisableAutoGamingMode;
}

// Checks and clamps `config` in place (nullptr is valid): stream limits above 2^60 and window
// ceilings above 2^62 - 1 are capped, a non-zero InitialPacketSize is kept within 1200 … 1452.
// A version that is neither version 1 nor supported fails with "invalid QUIC version: v"; the
// clamps have been applied by then.
[[nodiscard]] base::Result<void> validateConfig(Config* config);

// A completed copy of `config` (nullptr gives all defaults); the argument is not changed.
[[nodiscard]] Config populateConfig(const Config* config);

}  // namespace quic
