#pragma once

// The TLS 1.3 secure channel over raw connections: each side proves its node key through the
// signed-key certificate of its Identity, and the stream multiplexer is agreed inside ALPN.
// Thread-safe: one transport serves any number of handshakes at once.

#include <memory>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/network/security.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/core/protocol/id.h"
#include "p2p-stack/p2p/net/upgrader/upgrader.h"
#include "p2p-stack/p2p/security/tls/crypto.h"

namespace p2p::tls {

inline constexpr const char* kID = "/tls/1.0.0";

class Transport final : public network::SecureTransport {
 public:
  [[nodiscard]] protocol::ID ID() const override { return protocol_id_; }
  // Server side. `expected` empty: any peer whose certificate proves its key.
  [[nodiscard]] base::Result<std::shared_ptr<network::SecureConn>> SecureInbound(
      const base::Context& ctx, std::shared_ptr<network::RawConn> conn,
      const peer::ID& expected) override;
  // Client side; the server must be `expected`.
  [[nodiscard]] base::Result<std::shared_ptr<network::SecureConn>> SecureOutbound(
      const base::Context& ctx, std::shared_ptr<network::RawConn> conn,
      const peer::ID& expected) override;

 private:
  friend base::Result<std::shared_ptr<Transport>> New(protocol::ID, crypto::PrivKeyPtr,
                                                      const std::vector<upgrader::StreamMuxer>&);
  Transport(tls::Identity identity, peer::ID local_peer, crypto::PrivKeyPtr priv_key,
            protocol::IDs muxers, protocol::ID protocol_id);
  // The multiplexers in our order, then "libp2p" for a peer that offers none of them.
  [[nodiscard]] std::vector<std::string> ALPNList() const;

  const tls::Identity identity_;
  const peer::ID local_peer_;
  const crypto::PrivKeyPtr priv_key_;
  const protocol::IDs muxers_;
  const protocol::ID protocol_id_;
};

// A transport for `key` (whose peer ID it derives; that error, or the identity's, is returned)
// that offers `muxers` in their order.
[[nodiscard]] base::Result<std::shared_ptr<Transport>> New(
    protocol::ID id, crypto::PrivKeyPtr key, const std::vector<upgrader::StreamMuxer>& muxers);

}  // namespace p2p::tls
