#pragma once

// Byte connections and the secure channels that run over them.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/network/types.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/core/protocol/id.h"

namespace p2p::network {

// A socket-level address: its network ("tcp", "udp") and its text ("192.0.2.1:4001").
struct NetAddr {
  std::string Network;
  std::string Address;
};

// A plain, reliable byte connection. Read and Write block; deadlines bound them. Read gives at
// least one byte or an error, base::kEOF once the peer finished sending; Write writes every
// byte or fails.
class RawConn {
 public:
  virtual ~RawConn() = default;
  virtual base::Result<void> Close() = 0;
  [[nodiscard]] virtual NetAddr LocalAddr() const = 0;
  [[nodiscard]] virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  [[nodiscard]] virtual NetAddr RemoteAddr() const = 0;
  virtual base::Result<void> SetDeadline(std::optional<base::Time> t) = 0;
  virtual base::Result<void> SetReadDeadline(std::optional<base::Time> t) = 0;
  virtual base::Result<void> SetWriteDeadline(std::optional<base::Time> t) = 0;
  [[nodiscard]] virtual base::Result<size_t> Write(std::span<const uint8_t> data) = 0;
};

// Who is on either end of an authenticated connection.
class ConnSecurity {
 public:
  virtual ~ConnSecurity() = default;
  [[nodiscard]] virtual ConnectionState ConnState() const = 0;
  [[nodiscard]] virtual peer::ID LocalPeer() const = 0;
  [[nodiscard]] virtual peer::ID RemotePeer() const = 0;
  [[nodiscard]] virtual crypto::PubKeyPtr RemotePublicKey() const = 0;
};

// An authenticated, encrypted byte connection.
class SecureConn : public RawConn, public ConnSecurity {};

class SecureTransport {
 public:
  virtual ~SecureTransport() = default;
  [[nodiscard]] virtual protocol::ID ID() const = 0;
  // `expected` empty: any peer may answer.
  [[nodiscard]] virtual base::Result<std::shared_ptr<SecureConn>> SecureInbound(
      const base::Context& ctx, std::shared_ptr<RawConn> conn, const peer::ID& expected) = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<SecureConn>> SecureOutbound(
      const base::Context& ctx, std::shared_ptr<RawConn> conn, const peer::ID& expected) = 0;
};

}  // namespace p2p::network
